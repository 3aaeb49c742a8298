// Preloaded into the program under test (LD_PRELOAD), this runs a shell command once, at the
// moment the program first opens, removes or locks an entry of a chosen name, and lets the call
// go on only once the command has finished. A test thereby makes another user's move at an exact
// step, without timing anything:
//   KIV_STEP_CALL     "open" (open, openat), "unlink" (unlink, unlinkat) or "flock" (the file
//                     the descriptor was opened on, by the name it had then)
//   KIV_STEP_NAME     the last component of the path that triggers the command; a trailing
//                     "*" matches any name that begins with what stands before it
//   KIV_STEP_COMMAND  run by /bin/sh -c, without LD_PRELOAD and these variables
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::atomic<bool> fired { false };

bool isTriggeredBy(const char *call, const char *path)
{
    const char *wantedCall = std::getenv("KIV_STEP_CALL");
    const char *wantedName = std::getenv("KIV_STEP_NAME");
    if (!path || !wantedCall || !wantedName || std::strcmp(call, wantedCall) != 0)
        return false;
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const size_t length = std::strlen(wantedName);
    if (length > 0 && wantedName[length - 1] == '*')
        return std::strncmp(name, wantedName, length - 1) == 0;
    return std::strcmp(name, wantedName) == 0;
}

void runCommand()
{
    const char *command = std::getenv("KIV_STEP_COMMAND");
    if (!command)
        return;
    std::vector<char *> environment;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0
            && std::strncmp(*entry, "KIV_STEP_", 9) != 0)
            environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        char shell[] = "/bin/sh";
        char option[] = "-c";
        std::string text(command);
        char *arguments[] = { shell, option, text.data(), nullptr };
        ::execve(shell, arguments, environment.data());
        ::_exit(127);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0) { }
}

void step(const char *call, const char *path)
{
    if (isTriggeredBy(call, path) && !fired.exchange(true))
        runCommand();
}

// The path a descriptor was opened by, as the kernel keeps it.
std::string pathOf(int fd)
{
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : std::string();
}

template<typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

mode_t modeArgument(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? mode_t(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    step("open", path);
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    step("open", path);
    static const auto real = next<int (*)(const char *, int, ...)>("open64");
    return real(path, flags, mode);
}

int openat(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    step("open", path);
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    return real(folder, path, flags, mode);
}

int openat64(int folder, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeArgument(flags, arguments);
    va_end(arguments);
    step("open", path);
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat64");
    return real(folder, path, flags, mode);
}

int unlink(const char *path)
{
    step("unlink", path);
    static const auto real = next<int (*)(const char *)>("unlink");
    return real(path);
}

int unlinkat(int folder, const char *path, int flags)
{
    step("unlink", path);
    static const auto real = next<int (*)(int, const char *, int)>("unlinkat");
    return real(folder, path, flags);
}

int flock(int fd, int operation)
{
    step("flock", pathOf(fd).c_str());
    static const auto real = next<int (*)(int, int)>("flock");
    return real(fd, operation);
}

} // extern "C"
