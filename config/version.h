// The version of a configuration document, found in the node tree before
// anything is decoded, so that a file of another version is refused with
// that reason rather than with its first unknown key.
#ifndef QUARN_CONFIG_VERSION_H_
#define QUARN_CONFIG_VERSION_H_

#include "config/node.h"

#include <string>
#include <vector>

#include "internal/base/result.h"

namespace quarn::config {

// The value that follows the first direct child of the one top-level node
// whose text is "version". Errors: "config: invalid config format" (not
// exactly one document with one node), "config file contains no version",
// "config: invalid version at line '%d'".
Result<std::string> findVersion(const std::vector<yaml_internal::Node>& documents);

}  // namespace quarn::config

#endif  // QUARN_CONFIG_VERSION_H_
