#pragma once
// Stand-in for the single-instance mutex "zelvik" and the registered window message "zelvikUI":
// a lock file in the user's runtime folder, held for the life of the process, and a local
// socket beside it on which a second copy asks the first one to come to the front.
#include <chrono>
#include <optional>
#include <string>

namespace zelvikui {

inline constexpr std::chrono::milliseconds kShowRequestTimeout{5000};
inline constexpr const char* kShowRequest = "zelvikUI\n";

class SingleInstance {
public:
    // folder: the runtime folder; empty means the user's own.
    explicit SingleInstance(std::string folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this process is the first copy (it then holds the lock and listens); false when
    // another copy holds the lock or the lock cannot be made.
    bool Claim();
    // A second copy: asks the first one to show itself and waits for its answer, at most
    // `timeout` in all. True when the first copy answered.
    bool AskFirstToShow(std::chrono::milliseconds timeout = kShowRequestTimeout) const;

    // The first copy: the listening socket (watch it for reading), -1 when none.
    int ListenFd() const { return listenFd_; }
    // Takes one waiting connection; when it carries the show request, returns it so that the
    // caller answers it after showing itself.
    std::optional<int> TakeShowRequest() const;
    static void Answer(int connection);

    const std::string& SocketPath() const { return socketPath_; }

private:
    std::string folder_;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
};

}  // namespace zelvikui
