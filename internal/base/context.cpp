/*
 * Ends contexts and runs the callbacks waiting on them. Copies of a Context, its CancelFunc and
 * its registrations share one State, whose mutex guards the error and the callback tables. A
 * cancel call, a passed deadline and the end of a parent all go through State::Cancel, where the
 * first caller fixes the reason and later ones return at once. A child hooks into its parent with
 * OnDone, so an end spreads down the tree. The background state takes no callbacks, and the
 * waiting and query methods treat it as never ending.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace quarn {

const Error kErrCanceled = Error::New("context canceled");
const Error kErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // guarded by mu
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  uint64_t next_id = 1;
  uint64_t running_id = 0;  // callback being run, 0 when none
  std::thread::id running_thread;
  std::shared_ptr<State> parent;
  uint64_t parent_registration = 0;

  bool never_ends = false;

  // A member, not a local of Cancel, so that a Registration destroyed meanwhile can still take out
  // its callback before it runs.
  std::map<uint64_t, std::function<void()>> pending;  // taken by Cancel, not yet run

  void Cancel(const Error& why) {
    std::unique_lock<std::mutex> lk(mu);
    if (err) return;
    err = why;
    pending.swap(callbacks);
    running_thread = std::this_thread::get_id();
    cv.notify_all();
    while (!pending.empty()) {
      // The map is ordered by id and ids count up, so callbacks run in the order they were
      // registered.
      auto it = pending.begin();
      running_id = it->first;
      std::function<void()> fn = std::move(it->second);
      pending.erase(it);
      // Released because a callback may use this context: the one a child registers locks this
      // same mutex to read err.
      lk.unlock();
      fn();
      lk.lock();
      running_id = 0;
      cv.notify_all();
    }
  }
};

namespace {

// One thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: threads may use it at exit
    return *timer;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    queue_.push(Item{at, std::move(s)});
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> state;
    // Together with std::greater this puts the earliest deadline at the top of the queue.
    bool operator>(const Item& o) const { return at > o.at; }
  };

  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // Copied, because wait_until releases the lock and a push by Add may meanwhile move the
      // queue's elements.
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      Item item = queue_.top();
      queue_.pop();
      lk.unlock();
      // The queue holds weak references, so a context that is gone by now is skipped. Cancel runs
      // callbacks on this thread, and mu_ is released so that they can call Add.
      if (auto s = item.state.lock()) s->Cancel(kErrDeadlineExceeded);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
};

std::shared_ptr<Context::State> BackgroundState() {
  static auto* s = [] {
    auto* p = new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
    (*p)->never_ends = true;
    return p;
  }();
  return *s;
}

}  // namespace

void CancelFunc::operator()() const {
  if (state_) static_cast<Context::State*>(state_.get())->Cancel(kErrCanceled);
}

Context::Context() : state_(BackgroundState()) {}
Context Context::Background() { return Context(BackgroundState()); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  // The maximum time point stands for no deadline of its own; a deadline of the parent still
  // applies.
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = std::make_shared<State>();
  auto pd = parent.Deadline();
  if (deadline != Clock::time_point::max()) s->deadline = deadline;
  // The earlier deadline wins: a parent with 5 seconds left and a child asking for 30 give the
  // child 5.
  if (pd && (!s->deadline || *pd < *s->deadline)) s->deadline = pd;
  if (!parent.state_->never_ends) {
    std::weak_ptr<State> weak = s;
    Registration reg = parent.OnDone([weak, p = parent.state_] {
      if (auto child = weak.lock()) {
        Error why;
        {
          std::lock_guard<std::mutex> lk(p->mu);
          why = p->err;
        }
        child->Cancel(why ? why : kErrCanceled);
      }
    });
    // The child keeps its parent alive; the registration is dropped with the
    // child (the parent's callback holds only a weak reference).
    s->parent = parent.state_;
    s->parent_registration = reg.id_;
    // Disarms `reg`: with its state still set, its destructor would remove the callback just
    // registered.
    reg.state_.reset();
  }
  if (s->deadline) {
    if (*s->deadline <= Clock::now()) {
      // Does nothing if an ended parent has already ended the child above, so the parent's reason
      // is kept.
      s->Cancel(kErrDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*s->deadline, s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  auto now = Clock::now();
  auto max_span = Clock::time_point::max() - now;
  auto span = timeout.chrono();
  // Adding such a span to `now` would overflow, so the timeout is treated as no deadline. A zero
  // or negative timeout goes on to WithDeadline and ends the context at once.
  if (span > max_span) return WithCancel(parent);
  return WithDeadline(parent, now + std::chrono::duration_cast<Clock::duration>(span));
}

bool Context::Done() const {
  if (state_->never_ends) return false;
  std::lock_guard<std::mutex> lk(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  if (state_->never_ends) return Error();
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Duration d) const {
  if (state_->never_ends) {
    std::this_thread::sleep_for(d.chrono());
    return false;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, d.chrono(), [&] { return static_cast<bool>(state_->err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (state_->never_ends) return reg;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    // Testing err and adding the callback under one lock means that Cancel either finds the
    // callback in the table or has already set err, and then `fn` runs below.
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // Called after the lock is released, since `fn` may lock the same mutex. The empty registration
  // returned has nothing to remove.
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the registration held so far and, on leaving this block, removes its callback or
    // waits for it, after the new one is in place.
    Registration old(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  auto* s = static_cast<State*>(state_.get());
  std::unique_lock<std::mutex> lk(s->mu);
  if (s->callbacks.erase(id_) > 0 || s->pending.erase(id_) > 0) return;
  // Running now: wait for it, unless this thread is the one running it.
  if (s->running_id == id_ && s->running_thread != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running_id != id_; });
  }
}

}  // namespace quarn
