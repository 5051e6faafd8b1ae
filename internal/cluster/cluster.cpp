/*
 * Keeps a cluster's membership as a map from node ID to address and moves it between memory,
 * protobuf messages and a JSON file. Both directions of the protobuf conversion go through
 * MarshalMap and UnmarshalMap, which refuse two IDs with Equal addresses. ReadCluster scans the
 * raw text for repeated keys, lets protobuf parse it and then fills a Cluster through UnmarshalPB.
 * WriteCluster encodes first and touches the file only when that succeeded. Init builds on both
 * and reads back whatever it writes, so its result always comes from the file.
 */
#include "internal/cluster/cluster.h"

#include <google/protobuf/util/json_util.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>
#include <sstream>

#include "internal/aio/aio.h"
#include "internal/base/format.h"
#include "internal/protobuf/cluster.pb.h"

namespace quarn::cluster {
namespace {

Error sameAddress(int a, int b, const Addr& addr) {
  return Errorf("cluster: IDs '%d' and '%d' refer to the same address '%s'", a, b, addr.String());
}

// Finds an object that names one member twice: the JSON mapping would keep
// only one of them, and a membership file must never lose a node silently.
class DuplicateKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Each open object has its own set on the stack, so the same key in two different objects is no
  // duplicate. For {"nodes":{"0":"a:1","0":"b:1"}} the second "0" fails to insert into the inner
  // set.
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      // Returning false stops the parse, so duplicate_ holds the first repeated key found.
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  // Syntax errors only end the scan and leave duplicate_ as it was; ReadCluster gets their message
  // from the protobuf parser.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  const std::string& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

}  // namespace

std::pair<int, bool> Cluster::Add(const Addr& addr) {
  int id = Find(addr);
  if (id >= 0) return {id, false};
  int n = static_cast<int>(nodes_.size());
  // If the n members occupy exactly the IDs 0 to n-1, then n is free, so the loop needs to look no
  // further. With IDs 0 and 2, n is 2 and the loop stops at 1.
  id = n;
  for (int i = 0; i < n; ++i) {
    if (nodes_.count(i) == 0) {
      id = i;
      break;
    }
  }
  nodes_[id] = addr;
  return {id, true};
}

int Cluster::Find(const Addr& addr) const {
  for (const auto& [id, a] : nodes_) {
    if (a.Equal(addr)) return id;
  }
  return -1;
}

// The pointer refers into nodes_ and dangles once that member is removed or the membership is
// replaced.
const Addr* Cluster::Get(int id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

Error Cluster::MarshalMap(google::protobuf::Map<uint32_t, std::string>* nodes) const {
  // The pairs are checked before the first write, so a refusal leaves the target map untouched. On
  // success, entries the target already held under other IDs stay.
  for (const auto& [id, a] : nodes_) {
    for (const auto& [other, b] : nodes_) {
      if (other != id && a.Equal(b)) return sameAddress(id, other, a);
    }
  }
  for (const auto& [id, a] : nodes_) (*nodes)[static_cast<uint32_t>(id)] = a.String();
  return Error();
}

Error Cluster::UnmarshalMap(const google::protobuf::Map<uint32_t, std::string>& nodes) {
  // The protobuf map has no order; go by ID so that errors are stable.
  std::map<uint32_t, std::string> sorted(nodes.begin(), nodes.end());
  Map out;
  for (const auto& [id, text] : sorted) {
    QUARN_ASSIGN_OR_RETURN(Addr addr, ParseAddr(text));
    // IDs are int in memory; 2147483648 would turn negative in the cast below.
    if (id > static_cast<uint32_t>(INT32_MAX)) return Errorf("cluster: invalid node ID '%d'", id);
    // IDs ascend, so `other` is the smaller one, and the error quotes the address of the later
    // entry. MarshalMap quotes that of the smaller ID.
    for (const auto& [other, b] : out) {
      if (b.Equal(addr)) return sameAddress(other, static_cast<int>(id), addr);
    }
    out[static_cast<int>(id)] = std::move(addr);
  }
  nodes_ = std::move(out);
  return Error();
}

Error Cluster::MarshalPB(zorvasrv::kms::Cluster* msg) const { return MarshalMap(msg->mutable_nodes()); }

Error Cluster::UnmarshalPB(const zorvasrv::kms::Cluster& msg) { return UnmarshalMap(msg.nodes()); }

std::string Cluster::String() const {
  std::string s = "[";
  for (const auto& [id, a] : nodes_) {
    if (s.size() > 1) s += ' ';
    s += a.String();
  }
  return s + "]";
}

bool operator==(const Cluster& a, const Cluster& b) {
  if (a.nodes_.size() != b.nodes_.size()) return false;
  for (auto i = a.nodes_.begin(), j = b.nodes_.begin(); i != a.nodes_.end(); ++i, ++j) {
    if (i->first != j->first || i->second.String() != j->second.String()) return false;
  }
  return true;
}

Result<std::string> EncodeClusterJSON(const Cluster& c) {
  zorvasrv::kms::Cluster msg;
  QUARN_RETURN_IF_ERROR(c.MarshalPB(&msg));
  // Numeric keys put 2 before 10; sorting them as text would not.
  std::map<uint32_t, std::string> sorted(msg.nodes().begin(), msg.nodes().end());
  std::string out = "{\n    \"nodes\": {";
  bool first = true;
  for (const auto& [id, text] : sorted) {
    out += first ? "\n" : ",\n";
    first = false;
    std::string quoted;
    try {
      // dump() adds the quotes and escapes, and throws on invalid UTF-8.
      quoted = nlohmann::json(text).dump();
    } catch (const nlohmann::json::exception&) {
      return Errorf("cluster: address %q of node '%d' is not valid UTF-8", text, id);
    }
    out += "        \"" + std::to_string(id) + "\": " + quoted;
  }
  out += sorted.empty() ? "}\n}\n" : "\n    }\n}\n";
  return out;
}

Result<Cluster> ReadCluster(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The errno must survive in the error, because Init recognizes a missing file by ENOENT.
  if (!in) return Error::FromErrno("open", path, errno);
  std::stringstream ss;
  ss << in.rdbuf();
  // A failed stream read need not set errno, hence the fallback to EIO.
  if (in.bad()) return Error::FromErrno("read", path, errno ? errno : EIO);
  std::string text = ss.str();

  DuplicateKeys sax;
  nlohmann::json::sax_parse(text, &sax);
  if (!sax.duplicate().empty()) {
    return Errorf("proto: %s: duplicate map key %q", path, sax.duplicate());
  }
  zorvasrv::kms::Cluster msg;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(text, &msg, opts);
  if (!status.ok()) return Errorf("proto: %s: %s", path, std::string(status.message()));
  Cluster c;
  QUARN_RETURN_IF_ERROR(c.UnmarshalPB(msg));
  return c;
}

Error WriteCluster(const std::string& path, const Cluster& c) {
  QUARN_ASSIGN_OR_RETURN(std::string text, EncodeClusterJSON(c));
  return aio::WriteFile(path, text, 0640);
}

Result<Cluster> Init(const std::string& path, const Addr& addr) {
  Result<Cluster> c = ReadCluster(path);
  if (!c.ok()) {
    // Only a missing file means a new node. A file that can't be opened or decoded is returned as
    // an error, so that it is not overwritten.
    if (FindErrno(c.error()) != ENOENT) return c.error();
    QUARN_RETURN_IF_ERROR(WriteCluster(path, Cluster(Cluster::Map{{0, addr}})));
    return ReadCluster(path);
  }
  if (c->Find(addr) >= 0) return c;
  // Reached only when `addr` is not a member. A size of 0, as from {"nodes":{}}, is handled like a
  // single foreign entry, and the node gets ID 0.
  if (c->size() <= 1) {
    QUARN_RETURN_IF_ERROR(WriteCluster(path, Cluster(Cluster::Map{{0, addr}})));
    return ReadCluster(path);
  }
  return Errorf("server %s not part of cluster %s", addr.String(), c->String());
}

}  // namespace quarn::cluster
