/*
 * Turns each dialog question into an argument vector, runs it as a child process and reads the
 * answer from its exit status and standard output. A question passes from ZenityDialogs through a
 * vector builder and ask to run_and_capture, then back as a path, a cancel or a failure, and only
 * a failure goes on to the fallback. The id of the running child is the one piece of state shared
 * between threads, kept under a mutex so that another thread can signal the child while the asking
 * thread is blocked. FakeDialogs starts no process: it logs the call and takes the next scripted
 * answer.
 */
#include "file_dialogs.hpp"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace korvath {

// Defined out of line, though defaulted, so that the class has one non-inline virtual function and
// its vtable has a home in this source file.
FileDialogs::~FileDialogs() = default;

namespace {

// Each filter becomes a single argument, spaces included: name "glTF" with extensions gltf and glb
// gives "--file-filter=glTF | *.gltf *.glb".
void add_filters(std::vector<std::string>& args, std::span<const FileFilter> filters) {
    for (const FileFilter& f : filters) {
        std::string arg = fmt::format("--file-filter={} |", f.name);
        for (const std::string& ext : f.extensions) arg += fmt::format(" *.{}", ext);
        args.push_back(std::move(arg));
    }
}

void add_title(std::vector<std::string>& args, std::string_view title) {
    if (!title.empty()) args.push_back(fmt::format("--title={}", title));
}

// A pipe whose both ends close on exec: the child gets only its dup'ed copy, and children
// that other threads start meanwhile keep no write end that would hold the read open.
bool cloexec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

std::string system_message(int err) { return std::system_category().message(err); }

enum class Outcome { Answered, Cancelled, Failed };

// The default outcome is Failed, so the bare `return {}` in ask means a failure.
struct Asked {
    Outcome outcome = Outcome::Failed;
    std::string out;
};

// zenity's exit status: 0 answered, 1 cancelled (or No), anything else (5 is its timeout,
// -1 its own error) a failure that goes to the fallback.
Asked ask(std::span<const std::string> argv) {
    Result<ProcessOutput> run = run_and_capture(argv);
    if (!run) return {};
    if (run->exit_code == 0) return {Outcome::Answered, std::move(run->out)};
    if (run->exit_code == 1) return {Outcome::Cancelled, {}};
    return {};
}

// The one path zenity prints, without its line end; an empty answer is a cancel.
std::optional<std::filesystem::path> chosen_path(std::string out) {
    // Only one line end is taken off, so a name that itself ends in a newline keeps its own.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.empty()) return std::nullopt;
    return std::filesystem::path(std::move(out));
}

// Tries the PATH entries in order, an empty entry meaning the current folder: "/usr/bin::/bin"
// tries /usr/bin, then ".", then /bin.
bool executable_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return false;
    std::string_view rest = path;
    while (true) {
        const std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (dir.empty()) dir = ".";
        const std::string candidate = fmt::format("{}/{}", dir, name);
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        // The last entry has to leave the loop here: npos + 1 wraps to 0, so remove_prefix would
        // drop nothing and the same entry would be tried forever.
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// A variable set to an empty string counts as unset.
bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

}  // namespace

// ---- argument vectors ----

std::vector<std::string> zenity_open_arguments(std::string_view program, std::span<const FileFilter> filters) {
    std::vector<std::string> args{std::string(program), "--file-selection"};
    add_filters(args, filters);
    return args;
}

std::vector<std::string> zenity_save_arguments(std::string_view program, std::string_view title,
                                               std::string_view default_name, std::span<const FileFilter> filters) {
    // --confirm-overwrite: without it zenity hands back an existing file unasked.
    std::vector<std::string> args{std::string(program), "--file-selection", "--save", "--confirm-overwrite"};
    add_title(args, title);
    if (!default_name.empty()) args.push_back(fmt::format("--filename={}", default_name));
    add_filters(args, filters);
    return args;
}

std::vector<std::string> zenity_folder_arguments(std::string_view program, std::string_view title) {
    std::vector<std::string> args{std::string(program), "--file-selection", "--directory"};
    add_title(args, title);
    return args;
}

std::vector<std::string> zenity_replace_arguments(std::string_view program, const std::filesystem::path& path) {
    // The quotes around the path are part of the displayed text. No shell splits these strings, so
    // the spaces need no quoting.
    return {std::string(program), "--question", "--no-markup", "--title=Replace file?",
            fmt::format("--text=\"{}\" already exists. Replace it?", path.string())};
}

// ---- running a program ----

namespace {

std::mutex g_child_mutex;
pid_t g_running_child = 0;  // under g_child_mutex; 0 when none

void set_running_child(pid_t pid) {
    std::lock_guard lock(g_child_mutex);
    g_running_child = pid;
}

}  // namespace

// The lock is held across kill, so the child cannot be withdrawn and reaped between the check and
// the signal. The check for > 0 matters because kill with id 0 would signal the caller's own
// process group.
bool signal_running_child_process(int sig) {
    std::lock_guard lock(g_child_mutex);
    return g_running_child > 0 && ::kill(g_running_child, sig) == 0;
}

Result<ProcessOutput> run_and_capture(std::span<const std::string> argv) {
    assert(!argv.empty() && "a program to run");
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    // The pointers borrow the strings of argv, which must stay unchanged until the spawn returns;
    // the cast only satisfies the C signature.
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    int fds[2];
    if (!cloexec_pipe(fds)) return fail("starting {}: {}", argv[0], system_message(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copy, so the child's standard output survives the exec
    // while both original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno, so the message below is made
    // from `spawned`.
    const int spawned = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return fail("starting {}: {}", argv[0], system_message(spawned));
    }

    // Published before the first read, since the read can block for as long as the dialog is open
    // and that is when a signal is needed.
    set_running_child(pid);
    ProcessOutput result;
    char buf[4096];
    // Reads until end of file, which comes only once every write end is closed; that is why the
    // parent closed its own above. Draining before waiting also keeps a child with much output
    // from blocking on a full pipe.
    while (true) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at end of file or on a read error, keeping what was collected; an
            // interrupted read goes round again.
            break;
        }
    }
    ::close(fds[0]);

    // Its end is awaited without reaping it, so that its id stays its own until it is
    // withdrawn from signal_running_child_process.
    siginfo_t ended{};
    // An error other than an interruption also leaves this loop, and the waitpid below then
    // reports it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    // Taking the mutex here also waits out a signal that is just being sent.
    set_running_child(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail("waiting for {}: {}", argv[0], system_message(errno));
    }
    // A child ended by a signal gives -1, which ask counts as a failure, so a dialog ended that
    // way passes its question to the fallback if there is one.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// ---- zenity ----

ZenityDialogs::ZenityDialogs(std::shared_ptr<FileDialogs> fallback, std::string program)
    : fallback_(std::move(fallback)), program_(std::move(program)) {}

std::optional<std::filesystem::path> ZenityDialogs::open_file(std::span<const FileFilter> filters) {
    Asked a = ask(zenity_open_arguments(program_, filters));
    if (a.outcome == Outcome::Answered) return chosen_path(std::move(a.out));
    if (a.outcome == Outcome::Failed && fallback_) return fallback_->open_file(filters);
    return std::nullopt;
}

std::optional<std::filesystem::path> ZenityDialogs::save_file(std::string_view title, std::string_view default_name,
                                                              std::span<const FileFilter> filters) {
    Asked a = ask(zenity_save_arguments(program_, title, default_name, filters));
    if (a.outcome == Outcome::Answered) return chosen_path(std::move(a.out));
    if (a.outcome == Outcome::Failed && fallback_) return fallback_->save_file(title, default_name, filters);
    return std::nullopt;
}

std::optional<std::filesystem::path> ZenityDialogs::pick_folder(std::string_view title) {
    Asked a = ask(zenity_folder_arguments(program_, title));
    if (a.outcome == Outcome::Answered) return chosen_path(std::move(a.out));
    if (a.outcome == Outcome::Failed && fallback_) return fallback_->pick_folder(title);
    return std::nullopt;
}

// The answer is the exit status alone, the output being ignored. A failure without a fallback
// gives false, so nothing is replaced unless someone said yes.
bool ZenityDialogs::confirm_replace(const std::filesystem::path& path) {
    const Asked a = ask(zenity_replace_arguments(program_, path));
    if (a.outcome == Outcome::Failed) return fallback_ && fallback_->confirm_replace(path);
    return a.outcome == Outcome::Answered;
}

// The result is never null, so callers can use it unchecked.
std::shared_ptr<FileDialogs> make_system_dialogs(std::shared_ptr<FileDialogs> fallback) {
    if (executable_on_path("zenity") && (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"))) {
        return std::make_shared<ZenityDialogs>(std::move(fallback));
    }
    if (fallback) return fallback;
    return std::make_shared<NoDialogs>();
}

// ---- scripted dialogs ----

std::optional<std::filesystem::path> FakeDialogs::next_answer() {
    // An empty script and a scripted nullopt look the same to the caller, but only the latter uses
    // up an entry.
    if (answers.empty()) return std::nullopt;
    // Moved out first, because pop_front destroys the element.
    std::optional<std::filesystem::path> a = std::move(answers.front());
    answers.pop_front();
    return a;
}

std::optional<std::filesystem::path> FakeDialogs::open_file(std::span<const FileFilter> filters) {
    // The filters are copied, so the record stays valid after the caller's span is gone. The
    // values follow the field order of Call, and the call is logged even when no answer is left.
    calls.push_back({Kind::Open, {}, {}, {filters.begin(), filters.end()}, {}});
    return next_answer();
}

std::optional<std::filesystem::path> FakeDialogs::save_file(std::string_view title, std::string_view default_name,
                                                            std::span<const FileFilter> filters) {
    calls.push_back({Kind::Save, std::string(title), std::string(default_name), {filters.begin(), filters.end()}, {}});
    return next_answer();
}

std::optional<std::filesystem::path> FakeDialogs::pick_folder(std::string_view title) {
    calls.push_back({Kind::Folder, std::string(title), {}, {}, {}});
    return next_answer();
}

bool FakeDialogs::confirm_replace(const std::filesystem::path& path) {
    calls.push_back({Kind::Replace, {}, {}, {}, path});
    // Replace answers have their own queue, so a confirmation never uses up a path answer.
    if (replace_answers.empty()) return false;
    const bool yes = replace_answers.front();
    replace_answers.pop_front();
    return yes;
}

}  // namespace korvath
