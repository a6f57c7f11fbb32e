// The per-user single-instance lock of the viewing road, as the Controller sees it. One process of
// a user holds it while it serves viewing requests; a later start finds it held and hands its path
// to that process over the 'open file' channel.
//
// Intended use (GUI thread):
//   if (lock.IsAnotherRunning()) {
//       send the path with an IOpenFileClient; on success end this process;
//       on failure ask IsAnotherRunning() once more: false means the holder has ended meanwhile and
//       this process now holds the lock and becomes the viewing instance itself;
//   }
//   Start an IOpenFileServer only when IsHeld() is true: the socket belongs to the lock holder.
#pragma once

namespace vexmor::obpyx {

class IInstanceLock {
public:
    virtual ~IInstanceLock() = default;

    // True when another process holds the lock. While this process does not hold it, each call
    // tries again to take it without waiting, so a holder that has ended is noticed; once taken it
    // is kept until the object is destroyed and every later call answers false. False also when the
    // lock file cannot be opened at all (then IsHeld() stays false too).
    virtual bool IsAnotherRunning() = 0;

    // True once this process holds the lock.
    virtual bool IsHeld() const = 0;
};

}  // namespace vexmor::obpyx
