// A child process for the tests of the built programs: its standard input on a pipe, its standard output and
// error read into a string with time-outs, killed when the test leaves it running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace qvtest {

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
        if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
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
        Kill(SIGKILL);
        if (m_out >= 0) {
            ::close(m_out);
        }
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    bool Started() const { return m_pid > 0; }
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
    // Reads until the output holds `text` (after `from`), at most `timeout`; false when it ends without it.
    bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                   std::size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (m_output.find(text, from) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(left)) {
                return m_output.find(text, from) != std::string::npos;
            }
        }
        return true;
    }
    // Reads to the end and waits for the exit status (-1 after the time-out, the child then killed).
    int Finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(left)) {
                break;
            }
        }
        if (m_pid <= 0 || m_reaped) {
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(m_pid, SIGKILL);
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }
    // Sends the signal and waits (bounded) for the exit status; -1 when it had to be killed.
    int Stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (m_pid <= 0 || m_reaped) {
            return m_status;
        }
        ::kill(m_pid, signal);
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                ReadSome(std::chrono::milliseconds(50));
                return m_status;
            }
            if (!ReadSome(std::chrono::milliseconds(20))) {
                ::poll(nullptr, 0, 20);  // the output has ended: wait for the exit without spinning
            }
        }
        Kill(SIGKILL);
        return -1;
    }
    const std::string& Output() const { return m_output; }
    pid_t Pid() const { return m_pid; }

  private:
    void Kill(int signal) {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, signal);
            ::waitpid(m_pid, nullptr, 0);
            m_reaped = true;
        }
    }
    // False when nothing came within `timeout` or the output has ended.
    bool ReadSome(std::chrono::milliseconds timeout) {
        pollfd p{m_out, POLLIN, 0};
        if (m_out < 0 || ::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char buffer[8192];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) {
            return false;
        }
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    bool m_reaped = false;
    int m_status = -1;
    std::string m_output;
};

}  // namespace qvtest
