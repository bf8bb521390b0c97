// Typed signals between the RTC objects. A listener derives from has_slots so that its
// connections vanish when it dies; a signal owns its connections. Single-threaded policy only:
// every connect, emission and destruction happens on the engine thread.
#pragma once

#include <functional>
#include <list>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace sigslot {

namespace thread {
// Single-threaded policy: locking does nothing.
class st {
 public:
  virtual ~st() = default;
  void lock() {}
  void unlock() {}
};
}  // namespace thread

template <class mt_policy>
class has_slots;

namespace internal {

template <class mt_policy>
class _signal_base_lo {
 public:
  virtual void slot_disconnect(has_slots<mt_policy>* listener) = 0;
  virtual void slot_duplicate(const has_slots<mt_policy>* old_listener,
                              has_slots<mt_policy>* new_listener) = 0;

 protected:
  // Signals are never deleted through this base.
  ~_signal_base_lo() = default;
  mt_policy policy_;
};

template <class mt_policy, class... Args>
class _connection_base {
 public:
  virtual ~_connection_base() = default;
  virtual has_slots<mt_policy>* getdest() const = 0;
  virtual void emit(Args... args) = 0;
  virtual _connection_base* clone() = 0;
  virtual _connection_base* duplicate(has_slots<mt_policy>* new_dest) = 0;
};

template <class dest_type, class mt_policy, class... Args>
class _connection : public _connection_base<mt_policy, Args...> {
 public:
  // The callable gets the destination first, so that a duplicate bound to another listener calls
  // that listener's member function.
  using callable_type = std::function<void(dest_type*, Args...)>;
  _connection(dest_type* dest, callable_type fn) : dest_(dest), fn_(std::move(fn)) {}

  has_slots<mt_policy>* getdest() const override {
    return dest_ ? static_cast<has_slots<mt_policy>*>(dest_) : nullptr;
  }
  void emit(Args... args) override { fn_(dest_, std::forward<Args>(args)...); }
  _connection_base<mt_policy, Args...>* clone() override { return new _connection(dest_, fn_); }
  _connection_base<mt_policy, Args...>* duplicate(has_slots<mt_policy>* new_dest) override {
    return new _connection(static_cast<dest_type*>(new_dest), fn_);
  }

 private:
  dest_type* dest_;
  callable_type fn_;
};

template <class mt_policy, class... Args>
class _signal_base : public _signal_base_lo<mt_policy> {
 public:
  using connection_list = std::list<_connection_base<mt_policy, Args...>*>;

  _signal_base() = default;
  _signal_base(const _signal_base&) = delete;
  _signal_base& operator=(const _signal_base&) = delete;

  ~_signal_base() {
    for (auto* c : connections_) {
      if (!c) continue;
      if (has_slots<mt_policy>* dest = c->getdest()) dest->signal_disconnect(this);
      delete c;
    }
    connections_.clear();
    for (auto* c : retired_) delete c;
    retired_.clear();
  }

  // Removes every connection to the listener and forgets this signal on its side.
  void disconnect(has_slots<mt_policy>* listener) {
    if (slot_disconnect_count(listener) != 0) listener->signal_disconnect(this);
  }

  void slot_disconnect(has_slots<mt_policy>* listener) override { slot_disconnect_count(listener); }

  void slot_duplicate(const has_slots<mt_policy>* old_listener,
                      has_slots<mt_policy>* new_listener) override {
    // Appended copies are not revisited: stop at the last node present before copying.
    if (connections_.empty()) return;
    auto last = std::prev(connections_.end());
    bool added = false;
    for (auto it = connections_.begin();; ++it) {
      if (*it && (*it)->getdest() == old_listener) {
        connections_.push_back((*it)->duplicate(new_listener));
        added = true;
      }
      if (it == last) break;
    }
    // The new listener must know this signal, or its death would leave a dangling connection.
    if (added) new_listener->signal_connect(this);
  }

  bool empty() const { return size() == 0; }
  size_t size() const {
    size_t n = 0;
    for (auto* c : connections_) n += c != nullptr;
    return n;
  }

 protected:
  // Counts an emission in progress. While one runs, list nodes stay in place and a removed
  // connection is only retired (its node emptied, the object kept), because a slot may
  // disconnect or destroy its own listener while its connection is still running; the
  // outermost emission frees them when it ends, also when a slot throws.
  class emit_scope {
   public:
    explicit emit_scope(_signal_base& signal) : signal_(signal) { ++signal_.emitting_; }
    ~emit_scope() {
      if (--signal_.emitting_ == 0) signal_.purge();
    }
    emit_scope(const emit_scope&) = delete;
    emit_scope& operator=(const emit_scope&) = delete;

   private:
    _signal_base& signal_;
  };

  connection_list connections_;
  mt_policy policy2_;

 private:
  size_t slot_disconnect_count(has_slots<mt_policy>* listener) {
    size_t removed = 0;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!*it || (*it)->getdest() != listener) {
        ++it;
        continue;
      }
      ++removed;
      if (emitting_ > 0) {
        retired_.push_back(*it);
        *it = nullptr;
        ++it;
      } else {
        delete *it;
        it = connections_.erase(it);
      }
    }
    return removed;
  }

  void purge() {
    connections_.remove(nullptr);
    for (auto* c : retired_) delete c;
    retired_.clear();
  }

  int emitting_ = 0;
  std::vector<_connection_base<mt_policy, Args...>*> retired_;
};

}  // namespace internal

template <class mt_policy = thread::st>
class has_slots {
 public:
  has_slots() = default;
  has_slots(const has_slots&) = delete;
  has_slots& operator=(const has_slots&) = delete;

  virtual ~has_slots() { disconnect_all(); }

  void signal_connect(internal::_signal_base_lo<mt_policy>* sender) { senders_.insert(sender); }
  void signal_disconnect(internal::_signal_base_lo<mt_policy>* sender) { senders_.erase(sender); }

  void disconnect_all() {
    auto senders = std::move(senders_);
    senders_.clear();
    for (auto* s : senders) s->slot_disconnect(this);
  }

  size_t connected_signals() const { return senders_.size(); }

 private:
  std::set<internal::_signal_base_lo<mt_policy>*> senders_;
  mt_policy policy_;
};

template <class mt_policy, class... Args>
class signal : public internal::_signal_base<mt_policy, Args...> {
 public:
  // A listener and a member function of its class.
  template <class dest_type, class method,
            typename std::enable_if<std::is_member_function_pointer<method>::value, int>::type = 0>
  void connect(dest_type* dest, method pm) {
    connect_fn<dest_type>(
        dest, [pm](dest_type* d, Args... args) { (d->*pm)(std::forward<Args>(args)...); });
  }

  // A listener and any callable taking the signal's arguments.
  template <
      class dest_type, class callable,
      typename std::enable_if<!std::is_member_function_pointer<callable>::value, int>::type = 0>
  void connect(dest_type* dest, callable&& fn) {
    // Held directly in the connection's function: one call per emission, not two.
    connect_fn<dest_type>(dest, [f = std::forward<callable>(fn)](dest_type*, Args... args) mutable {
      f(std::forward<Args>(args)...);
    });
  }

  // Runs every connection in connection order; connections appended meanwhile run too. A slot
  // may disconnect or destroy any listener, its own included: a removed connection is not run
  // again. The signal itself must outlive the emission.
  void emit(Args... args) {
    typename internal::_signal_base<mt_policy, Args...>::emit_scope scope(*this);
    for (auto it = this->connections_.begin(); it != this->connections_.end(); ++it) {
      if (*it) (*it)->emit(args...);
    }
  }
  void operator()(Args... args) { emit(args...); }

 private:
  template <class dest_type>
  void connect_fn(dest_type* dest, std::function<void(dest_type*, Args...)> fn) {
    this->connections_.push_back(
        new internal::_connection<dest_type, mt_policy, Args...>(dest, std::move(fn)));
    if (dest) static_cast<has_slots<mt_policy>*>(dest)->signal_connect(this);
  }
};

}  // namespace sigslot
