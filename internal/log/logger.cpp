#include "internal/log/logger.h"

#include <algorithm>
#include <string>

#include "internal/base/time.h"

namespace quarn::log {

bool MultiHandler::Enabled(Level level) const {
  std::shared_ptr<const List> list = list_.load(std::memory_order_acquire);
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(), [&](const auto& h) { return h->Enabled(level); });
}

quarn::Error MultiHandler::Handle(const Record& record) {
  std::shared_ptr<const List> list = list_.load(std::memory_order_acquire);
  if (list == nullptr) return quarn::Error();
  quarn::Error first;
  bool stored = false;
  for (const std::shared_ptr<Handler>& h : *list) {
    if (!h->Enabled(record.level)) continue;
    if (!stored) {
      ring_.Append(record);
      stored = true;
    }
    quarn::Error err = h->Handle(record);
    if (err && !first) first = std::move(err);
  }
  return first;
}

void MultiHandler::Publish(std::shared_ptr<const List> list) {
  // Open the gate while the list changes: a gate below the true threshold
  // only costs a list walk, one above it would drop records.
  gate_.store(kLevelMin, std::memory_order_relaxed);
  Level gate = std::numeric_limits<Level>::max();
  for (const auto& h : *list) gate = std::min(gate, h->LowestEnabled());
  list_.store(std::move(list), std::memory_order_release);
  gate_.store(gate, std::memory_order_release);
}

bool MultiHandler::Add(std::shared_ptr<Handler> h) {
  if (h == nullptr) return false;
  MutexLock lock(&change_mu_);
  std::shared_ptr<const List> old = list_.load(std::memory_order_acquire);
  auto list = std::make_shared<List>();
  list->reserve((old ? old->size() : 0) + 1);
  list->push_back(std::move(h));
  if (old != nullptr) {
    for (const auto& x : *old) {
      if (x == list->front()) return false;
      list->push_back(x);
    }
  }
  Publish(std::move(list));
  return true;
}

bool MultiHandler::Remove(const Handler* h) {
  if (h == nullptr) return false;
  MutexLock lock(&change_mu_);
  std::shared_ptr<const List> old = list_.load(std::memory_order_acquire);
  if (old == nullptr) return false;
  auto list = std::make_shared<List>();
  for (const auto& x : *old) {
    if (x.get() != h) list->push_back(x);
  }
  if (list->size() == old->size()) return false;
  Publish(std::move(list));
  return true;
}

namespace internal {

void Emit(MultiHandler& h, Level level, std::string_view message) {
  // Skip 1 leaves out this function: the stack starts at the logging call.
  Record r = NewRecord(Time::Now(), level, std::string(message), 1);
  (void)h.Handle(r);
}

void EmitFormatted(MultiHandler& h, Level level, std::string_view format,
                   std::initializer_list<FormatArg> args) {
  Record r = NewRecord(Time::Now(), level, FormatArgs(format, args), 1);
  (void)h.Handle(r);
}

Logger* NewDefault() { return new Logger(std::make_shared<MultiHandler>()); }

}  // namespace internal

Logger New(std::shared_ptr<Handler> h) {
  if (auto multi = std::dynamic_pointer_cast<MultiHandler>(h)) return Logger(std::move(multi));
  auto multi = std::make_shared<MultiHandler>();
  multi->Add(std::move(h));
  return Logger(std::move(multi));
}

}  // namespace quarn::log
