#pragma once

// A paste by another program that reads slowly, as a probe or a busy application does: a command
// (wl-paste) whose output a thread of ours reads at its pace, a burst of a few kilobytes and a
// pause after each, whatever the test's own thread does meanwhile (it may be blocked in the code
// under test).
#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

class SlowPaste {
public:
    static constexpr size_t piece = 4096;
    // How the reader takes the data: `burst` bytes, then `pause`, and so on.
    struct Pace {
        qint64 burst = piece;
        std::chrono::milliseconds pause{1};
    };

    SlowPaste(const QStringList& command, const QProcessEnvironment& environment)
        : SlowPaste(command, environment, Pace())
    {
    }
    SlowPaste(const QStringList& command, const QProcessEnvironment& environment, Pace pace)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::vector<QByteArray> arguments;
        for (const QString& argument : command)
            arguments.push_back(argument.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<QByteArray> variables;
        for (const QString& variable : environment.toStringList())
            variables.push_back(variable.toLocal8Bit());
        std::vector<char*> envp;
        for (QByteArray& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const bool spawned = ::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (!spawned) {
            ::close(fds[0]);
            m_pid = -1;
            return;
        }
        m_reader = std::thread([this, fd = fds[0], pace] {
            char buffer[piece];
            qint64 inBurst = 0;
            for (;;) {
                const ssize_t n = ::read(fd, buffer, size_t(std::min<qint64>(sizeof buffer, pace.burst - inBurst)));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                m_data.append(buffer, qsizetype(n));
                m_read += n;
                inBurst += n;
                if (inBurst >= pace.burst) {
                    inBurst = 0;
                    std::this_thread::sleep_for(pace.pause);
                }
            }
            ::close(fd);
            m_ended = true;
        });
    }
    ~SlowPaste()
    {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_reader.joinable())
            m_reader.join();
    }
    SlowPaste(const SlowPaste&) = delete;
    SlowPaste& operator=(const SlowPaste&) = delete;

    bool started() const { return m_pid > 0; }
    qint64 bytesRead() const { return m_read; }
    // Waits, with our event loop running (our own clipboard may be what it reads), until it has
    // read at least this much: the transfer is under way.
    bool waitForBytes(qint64 bytes, int limitMs = 20000)
    {
        return QTest::qWaitFor([&] { return m_read >= bytes || m_ended; }, limitMs) && m_read >= bytes;
    }
    // Everything it read, once the data ended and the command exited with status 0; nullopt when
    // that did not happen within the limit or the command failed.
    std::optional<QByteArray> result(int limitMs = 60000)
    {
        if (m_pid <= 0 || !QTest::qWaitFor([&] { return m_ended.load(); }, limitMs))
            return std::nullopt;
        m_reader.join();
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return std::nullopt;
        m_reaped = true;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return m_data;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::thread m_reader;
    QByteArray m_data;  // the reader thread's until it has ended
    std::atomic<qint64> m_read{0};
    std::atomic<bool> m_ended{false};
};
