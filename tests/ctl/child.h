// A child process for the tests of the built programs: its standard input and output (standard error
// joined) on pipes, read with time-outs, killed when the test leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace programs_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard input and output (standard error joined) on pipes.
class CChild {
  public:
    explicit CChild(std::vector<std::string> argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (std::string& a : argv) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~CChild() {
        CloseInput();
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }

    void Write(const std::string& text) {
        if (m_in >= 0 && ::write(m_in, text.data(), text.size()) < 0) {
            CloseInput();
        }
    }
    void CloseInput() {
        if (m_in >= 0) {
            ::close(m_in);
            m_in = -1;
        }
    }
    // Reads until the output holds `text` or ends, at most `timeout`; true when it holds it.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        auto end = Clock::now() + timeout;
        while (m_output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !ReadSome(left)) {
                return m_output.find(text) != std::string::npos;
            }
        }
        return true;
    }
    // Reads to the end and waits for the exit status (-1 after the time-out, the child then killed).
    int Finish(std::chrono::milliseconds timeout = 10s) {
        auto end = Clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || !ReadSome(left)) {
                break;
            }
        }
        int status = 0;
        if (m_pid <= 0) {
            return -1;
        }
        if (Clock::now() >= end) {
            ::kill(m_pid, SIGKILL);
        }
        ::waitpid(m_pid, &status, 0);
        m_status = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Output() const { return m_output; }
    pid_t Pid() const { return m_pid; }

  private:
    bool ReadSome(std::chrono::milliseconds timeout) {
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_output;
    std::optional<int> m_status;
};

}  // namespace programs_test
