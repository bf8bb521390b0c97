// Recursive lock of the media engine, and a guard that holds it for a block.
#pragma once

namespace TavroRTC {

class CriticalSectionWrapper {
 public:
  // Never fails apart from allocation; the caller owns the result.
  static CriticalSectionWrapper* Create();

  virtual ~CriticalSectionWrapper() {}
  // Recursive: the holder may enter again and must leave as often.
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};

// Holds the lock from construction to the end of the enclosing block.
class CriticalSectionScoped {
 public:
  explicit CriticalSectionScoped(CriticalSectionWrapper* lock) : lock_(lock) { lock_->Enter(); }
  ~CriticalSectionScoped() { lock_->Leave(); }

  CriticalSectionScoped(const CriticalSectionScoped&) = delete;
  CriticalSectionScoped& operator=(const CriticalSectionScoped&) = delete;

 private:
  CriticalSectionWrapper* lock_;
};

}  // namespace TavroRTC
