/*
 * Walks the calling thread's stack with libbacktrace and later turns single program counters into
 * named frames. CaptureStack only stores addresses; Symbolize looks one up through callbacks that
 * append to a vector, falls back from debug information to the symbol table, and caches the
 * outcome. Both share one lazily created library state, which may be null. The two Short functions
 * are plain string work that keeps names and paths readable.
 */
#include "internal/sys/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "internal/base/mutex.h"
#include "internal/sys/buildinfo.h"

namespace quarn::sys {

namespace {

// Library errors are dropped here; callers notice them only as a short or empty result.
void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Initialising a function-local static is thread-safe, and threaded=1 tells libbacktrace that
  // several threads will use the state at once.
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

struct Capture {
  uintptr_t* pcs;
  int max;
  int n;
};

int OnPC(void* data, uintptr_t pc) {
  auto* c = static_cast<Capture*>(data);
  // Checked before the store, so pcs is never written past max; a non-zero return ends the walk.
  if (c->n >= c->max) return 1;
  c->pcs[c->n++] = pc;
  return 0;
}

std::string Demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence the free deleter. A name it rejects, such as
  // plain "main", is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && out) return out.get();
  return name;
}

bool IsThreadStart(std::string_view fn) {
  return fn == "main" || fn == "start_thread" || fn == "__libc_start_call_main" || fn == "__libc_start_main" ||
         fn == "_start" || fn == "clone" || fn == "clone3";
}

// Called once per frame at the address, inlined calls first. A missing function name becomes "?",
// which Symbolize looks for when it decides on the fallback.
int OnFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  Frame f;
  f.file = file ? file : "?";
  f.line = line;
  std::string demangled = function ? Demangle(function) : "?";
  f.function = function ? ShortFunctionName(demangled) : "?";
  f.is_thread_start = IsThreadStart(f.function);
  frames->push_back(std::move(f));
  return 0;
}

void OnSymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* frames = static_cast<std::vector<Frame>*>(data);
  // Adds nothing when no symbol covers the address, which leaves the placeholder to Symbolize.
  if (symname == nullptr) return;
  Frame f;
  f.file = "?";
  f.function = ShortFunctionName(Demangle(symname));
  f.is_thread_start = IsThreadStart(f.function);
  frames->push_back(std::move(f));
}

}  // namespace

int CaptureStack(uintptr_t* pcs, int max, int skip) {
  Capture c{pcs, max, 0};
  backtrace_state* s = State();
  if (s == nullptr || max <= 0) return 0;
  // noinline keeps the skip count honest: this frame is always one frame.
  backtrace_simple(s, skip + 1, OnPC, IgnoreError, &c);
  return c.n;
}

// The returned reference stays valid for the life of the process: entries are never erased or
// changed, and each vector sits behind its own pointer, so a rehash does not move it. The mutex
// and map are never freed, so calls during static destruction still work.
const std::vector<Frame>& Symbolize(uintptr_t pc) {
  static Mutex* mu = new Mutex();
  static auto* cache = new std::unordered_map<uintptr_t, std::unique_ptr<std::vector<Frame>>>();
  {
    MutexLock lock(mu);
    auto it = cache->find(pc);
    if (it != cache->end()) return *it->second;
  }
  // The slow lookup runs without the lock. Two threads may resolve the same address at once;
  // emplace keeps the first result, and both return that one.
  auto frames = std::make_unique<std::vector<Frame>>();
  backtrace_state* s = State();
  if (s != nullptr) {
    backtrace_pcinfo(s, pc, OnFrame, IgnoreError, frames.get());
    // Without line information, the symbol table still names the function.
    if (frames->empty() || (frames->size() == 1 && frames->front().function == "?")) {
      // Removes the nameless frame, so the symbol's frame replaces it instead of following it.
      frames->clear();
      backtrace_syminfo(s, pc, OnSymbol, IgnoreError, frames.get());
    }
  }
  // The result is never empty, so callers may use front() and back(); the placeholder is cached
  // like any other result.
  if (frames->empty()) frames->push_back(Frame{"?", 0, "?", false});
  MutexLock lock(mu);
  auto [it, inserted] = cache->emplace(pc, std::move(frames));
  return *it->second;
}

std::string ShortFunctionName(std::string_view name) {
  std::string s(name);
  // Anonymous namespaces add nothing a reader needs.
  constexpr std::string_view kAnon = "(anonymous namespace)::";
  // The search resumes at p because the erase moves the following text there.
  for (size_t p = s.find(kAnon); p != std::string::npos; p = s.find(kAnon, p)) s.erase(p, kAnon.size());

  auto ends_with_operator = [](const std::string& t) {
    return t.size() >= 8 && t.compare(t.size() - 8, 8, "operator") == 0;
  };
  // A return type before the name ("void quarn::f(int)") ends at the last
  // blank outside brackets before the parameter list.
  size_t begin = 0;
  int depth = 0;
  // In "void quarn::log::Logger::Log<int, char const*>(int)" the blank at index 4 sets begin to 5.
  // The blank inside the angle brackets is at depth 1 and ignored, and the parenthesis at depth 0
  // ends the scan.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' || c == '(') {
      if (c == '(' && depth == 0) break;
      ++depth;
    } else if ((c == '>' || c == ')') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0 && !ends_with_operator(s.substr(0, i))) {
      begin = i + 1;
    }
  }

  // Drop template arguments and parameter lists; keep lambda markers and
  // operator names; stop at trailing qualifiers (" const", " [clone ...]").
  std::string out;
  out.reserve(s.size() - begin);
  int angle = 0, paren = 0, brace = 0;
  for (size_t i = begin; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<' && !ends_with_operator(out)) {
      ++angle;
      continue;
    }
    if (c == '>' && angle > 0) {
      --angle;
      continue;
    }
    if (angle > 0) continue;
    if (c == '(') {
      // The first "()" after "operator" is part of the name. For "operator()() const" it is copied
      // whole, the second pair is dropped as parameters, and the blank ends the loop.
      if (paren == 0 && ends_with_operator(out) && i + 1 < s.size() && s[i + 1] == ')') {
        out.append("()");
        ++i;
        continue;
      }
      ++paren;
      continue;
    }
    if (c == ')' && paren > 0) {
      --paren;
      continue;
    }
    if (paren > 0) continue;
    // Blanks within braces belong to names such as "{unnamed type#1}" and are kept.
    if (c == ' ' && brace == 0) break;
    if (c == '{') ++brace;
    if (c == '}' && brace > 0) --brace;
    out.push_back(c);
  }
  constexpr std::string_view kOwn = "quarn::";
  if (out.compare(0, kOwn.size(), kOwn) == 0) out.erase(0, kOwn.size());
  return out.empty() ? std::string(name) : out;
}

std::string ShortSourcePath(std::string_view path) {
  // Builds that share a compiler cache across checkouts record source paths
  // relative to the build folder ("../tarrow/tx.cpp").
  while (path.compare(0, 3, "../") == 0 || path.compare(0, 2, "./") == 0) {
    // The second character tells "./" (2 characters) from "../" (3).
    path.remove_prefix(path[1] == '/' ? 2 : 3);
  }
  std::string_view root = SourceRoot();
  // The slash check stops a root "/src/q" from cutting "/src/quarn/x.cpp"; the size check comes
  // first, so the index is in range and something is left to return.
  if (!root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
      path[root.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  size_t inc = path.find("/include/");
  if (!path.empty() && path[0] == '/' && inc != std::string_view::npos) {
    // 9 is the length of "/include/".
    return std::string(path.substr(inc + 9));
  }
  return std::string(path);
}

}  // namespace quarn::sys
