#pragma once
// An HTTP server on 127.0.0.1 for the download tests (cpp-httplib), on a free port, with
// counts of the requests it saw and of those in flight at once; and the start and stop that
// every test server of cpp-httplib's shares.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace korvath::test {

// Binds `server` (set up, its handlers in place) to a free port on 127.0.0.1 and serves it
// from `thread`; returns once it accepts, with the port (not above 0: none could be bound).
template <class Server>
int serve_on_loopback(Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() does nothing until the thread has entered its accept loop, so a server stopped
    // at once would otherwise accept forever and its destructor never return.
    if (port > 0)
        while (!server.is_running()) std::this_thread::yield();
    return port;
}

// Stops a server serve_on_loopback started and waits for its thread.
template <class Server>
void stop_serving(Server& server, std::thread& thread) {
    server.stop();
    thread.join();
}

class TestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // `handler` answers every GET; it runs on the server's threads.
    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            const int now = ++in_flight_;
            int peak = peak_.load();
            while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
            }
            {
                std::lock_guard lock(mutex_);
                paths_.push_back(req.path);
                user_agents_.push_back(req.get_header_value("User-Agent"));
            }
            ++requests_;
            handler_(req, res);
            --in_flight_;
        });
        port_ = serve_on_loopback(server_, thread_);
    }
    ~TestServer() {
        stop_serving(server_, thread_);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    int requests() const { return requests_.load(); }
    int peak_in_flight() const { return peak_.load(); }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::vector<std::string> user_agents() const {
        std::lock_guard lock(mutex_);
        return user_agents_;
    }

private:
    Handler handler_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> requests_{0};
    std::atomic<int> in_flight_{0};
    std::atomic<int> peak_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::vector<std::string> user_agents_;
};

// A port on 127.0.0.1 where nothing listens (bound, then released).
inline int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A port on 127.0.0.1 that takes connections (the system queues them) and never answers:
// a server that hangs. Closed at the end.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace korvath::test
