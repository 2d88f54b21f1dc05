/*
 * Runs a child process and exchanges data with it through pipes. startProcess looks up the
 * program, makes the pipes and spawns the child; finishProcess then moves data in one poll loop
 * until our pipe ends are closed, and reaps the child. runProcess does both in turn and gathers
 * the output in strings. A closed descriptor marks a finished stream, so StartedProcess itself
 * holds the progress of the loop.
 */
#include "proc/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "proc/spawn.hpp"

extern char **environ;

namespace quarn::proc {
namespace {

std::string signalName(int sig) {
  switch (sig) {
  case SIGKILL:
    return "killed";
  case SIGTERM:
    return "terminated";
  case SIGINT:
    return "interrupt";
  case SIGSEGV:
    return "segmentation fault";
  case SIGABRT:
    return "aborted";
  case SIGPIPE:
    return "broken pipe";
  default:
    return fmt::format("signal {}", sig);
  }
}

} // namespace

std::vector<std::string> environmentWithout(std::initializer_list<std::string_view> names) {
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    // Names match whole: leaving out "PATH" keeps "PATH_X=1". An entry with no '=' is compared in
    // full, since substr then takes all of it.
    if (std::find(names.begin(), names.end(), name) == names.end()) env.emplace_back(text);
  }
  return env;
}

std::string ProcessResult::statusText() const {
  // The signal is tested first because exitCode starts at -1, which would otherwise read as an
  // exit status.
  if (signal != 0) return "signal: " + signalName(signal);
  if (exitCode != 0) return fmt::format("exit status {}", exitCode);
  return "";
}

Result<void> checkExit(const ProcessResult &result) {
  if (result.success()) return {};
  return fail(result.statusText());
}

namespace {

// What the child's stdout or stderr becomes: our pipe's write end, /dev/null
// or our own stream.
int streamTarget(Output mode, const Pipe &pipe) {
  if (mode == Output::capture) return pipe.write.get();
  return mode == Output::discard ? kNullStream : kSharedStream;
}

Result<Pipe> capturePipe(Output mode) {
  // The empty pipe leaves our read end invalid, so pumpStreams never polls this stream.
  if (mode != Output::capture) return Pipe{};
  return makePipe();
}

// Writes what the child takes of the rest of input; closes its stdin when
// all is written or it will take no more.
void feedInput(UniqueFd &in, std::string_view input, std::size_t &written) {
  const ssize_t w = ::write(in.get(), input.data() + written, input.size() - written);
  if (w > 0) written += static_cast<std::size_t>(w);
  // A short write leaves the rest for the next round: with 65536 of 100000 bytes taken, the next
  // call starts at offset 65536. An error such as EPIPE closes the pipe and drops what is left of
  // the input.
  if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) in.reset();
}

// Hands one chunk of a captured stream to the sink; closes it at its end.
void readChunk(UniqueFd &fd, Stream stream, std::string &buffer, const OutputSink &sink) {
  const ssize_t r = ::read(fd.get(), buffer.data(), buffer.size());
  if (r > 0) {
    sink(stream, std::string_view(buffer.data(), static_cast<std::size_t>(r)));
  } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.reset();
  }
}

// Feeds stdin and drains stdout and stderr until both reach end of file.
void pumpStreams(StartedProcess &child, std::string_view input, const OutputSink &sink) {
  std::string buffer(65536, '\0');
  std::size_t written = 0;
  while (child.in.valid() || child.out.valid() || child.err.valid()) {
    pollfd fds[3];
    int n = 0;
    if (child.in.valid()) fds[n++] = {child.in.get(), POLLOUT, 0};
    if (child.out.valid()) fds[n++] = {child.out.get(), POLLIN, 0};
    if (child.err.valid()) fds[n++] = {child.err.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just the requested one: POLLHUP or POLLERR must also reach the read
      // or write, which then closes the descriptor. Skipping them would make the loop spin.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.in.get()) {
        feedInput(child.in, input, written);
      } else if (fds[i].fd == child.out.get()) {
        readChunk(child.out, Stream::out, buffer, sink);
      } else {
        readChunk(child.err, Stream::err, buffer, sink);
      }
    }
  }
}

} // namespace

Result<StartedProcess> startProcess(const ProcessSpec &launch) {
  if (launch.argv.empty()) return fail("exec: no program given");
  ignoreBrokenPipes();
  QUARN_TRY(program, lookPath(launch.argv[0], launch.env));
  QUARN_TRY(in, makePipe());
  QUARN_TRY(out, capturePipe(launch.out));
  QUARN_TRY(err, capturePipe(launch.err));
  QUARN_TRY(pid, spawnProgram(program, launch, in.read.get(), streamTarget(launch.out, out),
                              streamTarget(launch.err, err)));
  // The child's ends close here, as the pipes go out of scope.
  StartedProcess child{pid, std::move(in.write), std::move(out.read), std::move(err.read)};
  // Without input, closing the write end at once gives the child end of file. With input the end
  // becomes non-blocking, since a write larger than the pipe's free space could otherwise block us
  // while the child blocks on its own full output pipe.
  if (launch.input.empty()) {
    child.in.reset();
  } else {
    ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
  }
  return child;
}

ProcessResult finishProcess(StartedProcess &child, std::string_view input, const OutputSink &sink) {
  pumpStreams(child, input, sink);
  // The pump can stop early when poll fails; a child still waiting for end of file on its stdin
  // would then keep the reaping from finishing.
  child.in.reset();
  return reapChild(child.pid);
}

Result<ProcessResult> runProcess(const ProcessSpec &launch) {
  QUARN_TRY(child, startProcess(launch));
  std::string out, err;
  ProcessResult result =
      finishProcess(child, launch.input, [&](Stream stream, std::string_view chunk) {
        (stream == Stream::out ? out : err).append(chunk);
      });
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

} // namespace quarn::proc
