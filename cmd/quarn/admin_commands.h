// The administration commands that talk to a cluster (or, for a few, work
// offline on a database file): creating and removing objects, listings,
// status, policy and identity lookups and cluster membership. Each follows
// the shape of every handler (commands.h) and connects through NewClient.
#ifndef QUARN_CMD_QUARN_ADMIN_COMMANDS_H_
#define QUARN_CMD_QUARN_ADMIN_COMMANDS_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/quarn/commands.h"
#include "cmd/quarn/term.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace quarn::cli {

// Create and remove.
void addHSM(const std::string& name, const std::vector<std::string>& args);
void addEnclave(const std::string& name, const std::vector<std::string>& args);
void addKey(const std::string& name, const std::vector<std::string>& args);
void addPolicy(const std::string& name, const std::vector<std::string>& args);
void addIdentity(const std::string& name, const std::vector<std::string>& args);
void rmHSM(const std::string& name, const std::vector<std::string>& args);
void rmEnclave(const std::string& name, const std::vector<std::string>& args);
void rmKey(const std::string& name, const std::vector<std::string>& args);
void rmPolicy(const std::string& name, const std::vector<std::string>& args);
void rmIdentity(const std::string& name, const std::vector<std::string>& args);

// Listings.
void ls(const std::string& name, const std::vector<std::string>& args);
void lsHSMs(const std::string& name, const std::vector<std::string>& args);
void lsKeys(const std::string& name, const std::vector<std::string>& args);
void lsPolicies(const std::string& name, const std::vector<std::string>& args);
void lsIdentities(const std::string& name, const std::vector<std::string>& args);
void lsEnclaves(const std::string& name, const std::vector<std::string>& args);

// Status.
void stat(const std::string& name, const std::vector<std::string>& args);
void statEnclave(const std::string& name, const std::vector<std::string>& args);
void statKey(const std::string& name, const std::vector<std::string>& args);
void statPolicy(const std::string& name, const std::vector<std::string>& args);

// Policy and identity lookup.
void getPolicy(const std::string& name, const std::vector<std::string>& args);
void getIdentity(const std::string& name, const std::vector<std::string>& args);
void setPolicy(const std::string& name, const std::vector<std::string>& args);

// Cluster membership and restarts.
void add(const std::string& name, const std::vector<std::string>& args);
void rm(const std::string& name, const std::vector<std::string>& args);
void edit(const std::string& name, const std::vector<std::string>& args);
void restart(const std::string& name, const std::vector<std::string>& args);

// Ends the process after a failed call: quietly with status 2 when an
// interrupt cancelled `ctx`, else through Exitf with the message.
template <typename... Args>
[[noreturn]] void ExitCallFailedf(const Context& ctx, std::string_view format, const Args&... args) {
  if (ctx.Done() && Is(ctx.Err(), kErrCanceled)) ExitProcess(2);
  Exitf(format, args...);
}

// A time in the machine's local time as "2006-01-02 15:04:05".
std::string LocalDateTime(Time t);

// The commands that work offline on a database file refuse a path that is
// missing or a folder before the database is opened, through Exitf.
void CheckDatabasePath(const std::string& path);

}  // namespace quarn::cli

#endif  // QUARN_CMD_QUARN_ADMIN_COMMANDS_H_
