// Node is the tree of one YAML document, read with libyaml's event parser.
//
// It offers the part of yaml-cpp's node interface that the configuration
// reader uses (kinds, tag, scalar text, mark, iteration; for a mapping each
// entry has `first` and `second`, for a sequence the entry is the element),
// without yaml-cpp's scanner, which allocates without bound on a few short
// texts (a document that begins with ',' exhausted the machine's memory).
// An alias is the node its anchor names; an alias inside the node it names
// is an error. Scalar texts are wiped when the tree is freed: a
// configuration holds passwords and API keys.
#ifndef QUARN_CONFIG_NODE_H_
#define QUARN_CONFIG_NODE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quarn::config::yaml_internal {

enum class NodeType { Undefined, Null, Scalar, Sequence, Map };

// Where a node begins; line and column count from 0.
struct Position {
  int line = 0;
  int column = 0;
};

class Node {
 public:
  struct Entry;
  using const_iterator = std::vector<Entry>::const_iterator;

  // A null node.
  Node();
  // An empty node of the kind (Undefined: a missing key).
  explicit Node(NodeType type);

  NodeType Type() const;
  bool IsDefined() const { return Type() != NodeType::Undefined; }
  bool IsNull() const { return Type() == NodeType::Null; }
  bool IsScalar() const { return Type() == NodeType::Scalar; }
  bool IsSequence() const { return Type() == NodeType::Sequence; }
  bool IsMap() const { return Type() == NodeType::Map; }
  // "!" for a quoted or block scalar, "?" for a plain one or a collection
  // without a tag, else the explicit tag.
  const std::string& Tag() const;
  // The text of a scalar ("" for other kinds).
  const std::string& Scalar() const;
  Position Mark() const;

  // The entries of a sequence or a mapping in document order; none for
  // other kinds.
  const_iterator begin() const;
  const_iterator end() const;
  size_t size() const;

 private:
  friend class TreeBuilder;
  struct Data;
  std::shared_ptr<Data> data_;
};

struct Node::Entry : Node {
  Node first;   // the key (mappings)
  Node second;  // the value (mappings)
};

// The documents of a text; a syntax error reads "yaml: line N: <problem>".
Result<std::vector<Node>> LoadAll(std::string_view text);

}  // namespace quarn::config::yaml_internal

#endif  // QUARN_CONFIG_NODE_H_
