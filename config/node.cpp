/*
 * Builds one tree of nodes per YAML document from libyaml's event stream. LoadAll pulls events and
 * hands them to a TreeBuilder, which keeps the open collections on a stack and attaches each new
 * node to the innermost one, or to the document list when none is open. Copies of a Node share one
 * data block, so filling a collection through the stack also fills it in its parent and in the
 * anchor table. The first error ends the loop, and no trees are returned.
 */
#include "config/node.h"

#include <string.h>
#include <yaml.h>

#include <map>

#include "internal/base/format.h"

namespace quarn::config::yaml_internal {

// Deeper nesting is refused: the tree is freed recursively.
constexpr size_t kMaxDepth = 1000;

struct Node::Data {
  NodeType type = NodeType::Null;
  std::string tag = "?";
  std::string scalar;
  Position mark;
  std::vector<Entry> items;
  bool complete = true;  // false while an anchored collection is being read

  // A plain memset just before the string is freed could be optimized away; explicit_bzero is not.
  // This runs when the last Node sharing the data goes.
  ~Data() { ::explicit_bzero(scalar.data(), scalar.size()); }
};

namespace {

// Scalar returns a reference, so its empty answer needs an object that outlives the call.
const std::string kEmpty;

bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string TagOf(const yaml_char_t* tag) {
  return tag != nullptr ? std::string(reinterpret_cast<const char*>(tag)) : std::string();
}

}  // namespace

Node::Node() : data_(std::make_shared<Data>()) {}
Node::Node(NodeType type) : data_(std::make_shared<Data>()) { data_->type = type; }

NodeType Node::Type() const { return data_->type; }
const std::string& Node::Tag() const { return data_->tag; }
const std::string& Node::Scalar() const { return data_->type == NodeType::Scalar ? data_->scalar : kEmpty; }
Position Node::Mark() const { return data_->mark; }
Node::const_iterator Node::begin() const { return data_->items.begin(); }
Node::const_iterator Node::end() const { return data_->items.end(); }
size_t Node::size() const { return data_->items.size(); }

// Turns the parser's events into trees, one per document.
class TreeBuilder {
 public:
  Error Event(const yaml_event_t& e);
  std::vector<Node> TakeDocuments() { return std::move(documents_); }

 private:
  // One collection still being read. In a mapping, the key waits here until its value arrives.
  struct Open {
    Node node;
    bool have_key = false;
    Node key;
  };

  static Node New(NodeType type, const yaml_mark_t& mark) {
    Node n(type);
    n.data_->mark = {static_cast<int>(mark.line), static_cast<int>(mark.column)};
    return n;
  }
  Error Add(const Node& n, const yaml_mark_t& mark);
  Error Anchor(const yaml_char_t* anchor, const Node& n);

  std::vector<Open> stack_;
  std::map<std::string, Node> anchors_;
  std::vector<Node> documents_;
};

Error TreeBuilder::Add(const Node& n, const yaml_mark_t& mark) {
  if (stack_.empty()) {
    documents_.push_back(n);
    return Error();
  }
  Open& top = stack_.back();
  std::vector<Node::Entry>& items = top.node.data_->items;
  if (top.node.IsSequence()) {
    Node::Entry e;
    // In a sequence the entry itself is the element; first and second stay null nodes.
    static_cast<Node&>(e) = n;
    items.push_back(std::move(e));
  } else if (!top.have_key) {
    top.key = n;
    top.have_key = true;
  } else {
    Node::Entry e;
    e.first = top.key;
    e.second = n;
    items.push_back(std::move(e));
    top.have_key = false;
    top.key = Node();
  }
  (void)mark;
  return Error();
}

Error TreeBuilder::Anchor(const yaml_char_t* anchor, const Node& n) {
  // A name defined again replaces the earlier node for later aliases; aliases already resolved
  // keep the node they got.
  if (anchor != nullptr) anchors_[TagOf(anchor)] = n;
  return Error();
}

Error TreeBuilder::Event(const yaml_event_t& e) {
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      // These bytes belong to the event, which LoadAll deletes after this call, so the node takes
      // its own copy.
      const std::string_view text(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      const std::string tag = TagOf(e.data.scalar.tag);
      // Only a plain scalar without a tag becomes null here: a bare ~ gives a Null node, a quoted
      // "~" a Scalar.
      Node n = New(plain && tag.empty() && IsNullText(text) ? NodeType::Null : NodeType::Scalar, e.start_mark);
      if (n.IsScalar()) n.data_->scalar.assign(text);
      n.data_->tag = !tag.empty() ? tag : (plain ? "?" : "!");
      QUARN_RETURN_IF_ERROR(Anchor(e.data.scalar.anchor, n));
      return Add(n, e.start_mark);
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      // The check comes before the push, so 1000 collections may be open at once and the next one
      // is refused.
      if (stack_.size() >= kMaxDepth) {
        return Errorf("yaml: line %d: exceeded max depth of %d", e.start_mark.line + 1, kMaxDepth);
      }
      const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
      Node n = New(seq ? NodeType::Sequence : NodeType::Map, e.start_mark);
      const std::string tag = TagOf(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
      if (!tag.empty()) n.data_->tag = tag;
      const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
      if (anchor != nullptr) {
        // The anchor is registered before the contents are read, so an alias inside the collection
        // is found and reported as containing itself rather than as unknown.
        n.data_->complete = false;
        QUARN_RETURN_IF_ERROR(Anchor(anchor, n));
      }
      // Adding comes before the push: afterwards the collection would be the innermost one and
      // would be added to itself.
      QUARN_RETURN_IF_ERROR(Add(n, e.start_mark));
      stack_.push_back(Open{n});
      return Error();
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT:
      if (stack_.empty()) return Error::New("yaml: unbalanced collection");
      // The flag sits in the shared data, so the copy in the anchor table becomes usable by
      // aliases at the same moment.
      stack_.back().node.data_->complete = true;
      stack_.pop_back();
      return Error();
    case YAML_ALIAS_EVENT: {
      const std::string name = TagOf(e.data.alias.anchor);
      auto it = anchors_.find(name);
      if (it == anchors_.end()) {
        return Errorf("yaml: line %d: unknown anchor '%s' referenced", e.start_mark.line + 1, name);
      }
      // A cycle would outlive the tree (shared ownership) and trap walkers.
      if (!it->second.data_->complete) {
        return Errorf("yaml: line %d: anchor '%s' value contains itself", e.start_mark.line + 1, name);
      }
      return Add(it->second, e.start_mark);
    }
    case YAML_DOCUMENT_START_EVENT:
      // An anchor is valid only within its own document.
      anchors_.clear();
      return Error();
    default:
      return Error();
  }
}

Result<std::vector<Node>> LoadAll(std::string_view text) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return Error::New("yaml: out of memory");
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder;
  Error err;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(&parser, &event) == 0) {
      const char* problem = parser.problem != nullptr ? parser.problem : "invalid YAML";
      size_t line = parser.problem_mark.line + 1;
      if (parser.error == YAML_READER_ERROR) {
        // Reader errors (bytes that are no UTF-8) carry an offset only.
        line = 1;
        for (size_t i = 0; i < parser.problem_offset && i < text.size(); ++i) line += text[i] == '\n';
      }
      err = Errorf("yaml: line %d: %s", line, problem);
      break;
    }
    // Read now because yaml_event_delete clears the event.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    err = builder.Event(event);
    yaml_event_delete(&event);
    if (err || end) break;
  }
  yaml_parser_delete(&parser);
  if (err) return err;
  return builder.TakeDocuments();
}

}  // namespace quarn::config::yaml_internal
