#pragma once

// Runs commands for the benchmarks and reports each one's wall time and peak resident size.
//
// Linux counts a child's peak from the process it was forked from: a fork copies the parent's
// resident pages into the child's count, and exec keeps the larger figure. A benchmark that holds
// hundreds of MiB of sample data would therefore see that much in every child. The launcher is a
// second process forked at the very start of main, before anything large exists, and every
// measured command is forked from it; the figure it reports for a shell includes the peaks of the
// commands the shell ran (wait4 reports a child together with the children it has waited for).
// The floor that remains shows as the peak of `true`.
//
// Header-only so that each benchmark that wants it stays one source file.

#include <QString>
#include <QStringList>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

struct LaunchOutcome
{
    bool ran = false; // false: the launcher is gone or the command could not be started
    int exitCode = -1; // -1 when it ended by a signal
    double seconds = 0;
    double cpuSeconds = 0; // user and system time, its waited-for children included
    long peakKiB = 0;

    bool succeeded() const { return ran && exitCode == 0; }
};

class ChildLauncher
{
public:
    // Call first thing in main: forks the launcher while this process is still small.
    ChildLauncher()
    {
        int requests[2];
        int replies[2];
        if (::pipe2(requests, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(requests[1]);
            ::close(replies[0]);
            serve(requests[0], replies[1]);
            ::_exit(0);
        }
        ::close(requests[0]);
        ::close(replies[1]);
        m_requests = requests[1];
        m_replies = replies[0];
    }

    ~ChildLauncher()
    {
        if (m_requests >= 0)
            ::close(m_requests); // the launcher ends at the end of its request stream
        if (m_replies >= 0)
            ::close(m_replies);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    ChildLauncher(const ChildLauncher &) = delete;
    ChildLauncher &operator=(const ChildLauncher &) = delete;

    bool isValid() const { return m_pid > 0; }

    // Runs the program in the folder with standard output and error going to the output file,
    // and waits for it.
    LaunchOutcome run(const QString &folder, const QStringList &arguments, const QString &output)
    {
        std::vector<std::string> request { folder.toStdString(), output.toStdString() };
        for (const QString &argument : arguments)
            request.push_back(argument.toStdString());
        LaunchOutcome outcome;
        Reply reply {};
        if (!writeStrings(m_requests, request) || !readAll(m_replies, &reply, sizeof reply))
            return outcome;
        outcome.ran = reply.started != 0;
        outcome.exitCode = reply.exitCode;
        outcome.seconds = double(reply.nanoseconds) / 1e9;
        outcome.cpuSeconds = double(reply.cpuMicroseconds) / 1e6;
        outcome.peakKiB = long(reply.peakKiB);
        return outcome;
    }

private:
    struct Reply
    {
        int32_t started;
        int32_t exitCode;
        int64_t nanoseconds;
        int64_t cpuMicroseconds;
        int64_t peakKiB;
    };

    static bool readAll(int fd, void *data, size_t size)
    {
        auto *bytes = static_cast<char *>(data);
        while (size > 0) {
            const ssize_t got = ::read(fd, bytes, size);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            bytes += got;
            size -= size_t(got);
        }
        return true;
    }

    static bool writeAll(int fd, const void *data, size_t size)
    {
        const auto *bytes = static_cast<const char *>(data);
        while (size > 0) {
            const ssize_t put = ::write(fd, bytes, size);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                return false;
            bytes += put;
            size -= size_t(put);
        }
        return true;
    }

    static bool writeStrings(int fd, const std::vector<std::string> &strings)
    {
        const uint32_t count = uint32_t(strings.size());
        if (!writeAll(fd, &count, sizeof count))
            return false;
        for (const std::string &text : strings) {
            const uint32_t length = uint32_t(text.size());
            if (!writeAll(fd, &length, sizeof length) || !writeAll(fd, text.data(), length))
                return false;
        }
        return true;
    }

    static bool readStrings(int fd, std::vector<std::string> *strings)
    {
        uint32_t count = 0;
        if (!readAll(fd, &count, sizeof count))
            return false;
        strings->assign(count, std::string());
        for (std::string &text : *strings) {
            uint32_t length = 0;
            if (!readAll(fd, &length, sizeof length))
                return false;
            text.resize(length);
            if (length > 0 && !readAll(fd, text.data(), length))
                return false;
        }
        return true;
    }

    static int64_t microseconds(const timeval &time)
    {
        return int64_t(time.tv_sec) * 1000000 + time.tv_usec;
    }

    static int64_t nowNanoseconds()
    {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    // The launcher's loop: one request (folder, output file, arguments) at a time until the
    // benchmark closes its end.
    static void serve(int requests, int replies)
    {
        std::vector<std::string> request;
        while (readStrings(requests, &request) && request.size() >= 3) {
            std::vector<char *> argv;
            for (size_t i = 2; i < request.size(); ++i)
                argv.push_back(request[i].data());
            argv.push_back(nullptr);
            Reply reply {};
            const int64_t start = nowNanoseconds();
            const pid_t child = ::fork();
            if (child == 0) {
                const int out = ::open(request[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (out < 0 || ::chdir(request[0].c_str()) != 0)
                    ::_exit(126);
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
                ::execvp(argv[0], argv.data());
                ::_exit(127);
            }
            int status = 0;
            rusage usage {};
            if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
                reply.nanoseconds = nowNanoseconds() - start;
                reply.started = 1;
                reply.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                reply.peakKiB = usage.ru_maxrss;
                reply.cpuMicroseconds = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
            }
            if (!writeAll(replies, &reply, sizeof reply))
                return;
        }
    }

    pid_t m_pid = -1;
    int m_requests = -1;
    int m_replies = -1;
};
