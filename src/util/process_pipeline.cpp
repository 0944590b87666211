/*
 * Relays one child's output into another's input through this process, and hands the second
 * child's output to a callback, all from one poll loop on the calling thread. RunPipeline resolves
 * both commands, opens the pipes, spawns the producer and then the consumer, and moves our pipe
 * ends into a Streams. Pump works on those until they are closed, the deadline passes, the sink
 * refuses a piece or a call fails, filling in byte counts and captured standard error as it goes.
 * RunPipeline then closes what is left and reaps both children before it reports how they ended.
 */
#include "util/process_pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

#include "util/child_spawn.h"
#include "util/system_error.h"

namespace util {
namespace {

// The producer's bytes wait here for the consumer; the consumer's output is
// read in pieces of this size.
constexpr size_t kBufferSize = size_t{1} << 20;
// Captured standard error beyond this is dropped.
constexpr size_t kMaxStderr = 64 << 10;

// Reads what is there into `kept`, up to the cap; closes `fd` at its end.
Error DrainStderr(OwnedFd& fd, std::string& kept) {
  char buffer[16 << 10];
  const ssize_t n = read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    // Past the cap the read goes on and its bytes are thrown away, so a chatty child never stalls
    // on a full pipe. With 60 KiB kept and 16 KiB read, room is 4 KiB and the other 12 KiB are
    // dropped.
    const size_t room = kMaxStderr - std::min(kMaxStderr, kept.size());
    kept.append(buffer, std::min(room, static_cast<size_t>(n)));
  } else if (n == 0) {
    fd.Reset();
  } else if (errno != EAGAIN && errno != EINTR) {
    return SystemError("reading from child", errno);
  }
  return Error();
}

struct Streams {
  OwnedFd producer_out;
  OwnedFd consumer_in;
  OwnedFd consumer_out;
  OwnedFd producer_err;
  OwnedFd consumer_err;

  bool any_open() const {
    return producer_out.open() || consumer_in.open() || consumer_out.open() ||
           producer_err.open() || consumer_err.open();
  }
  void CloseAll() {
    producer_out.Reset();
    consumer_in.Reset();
    consumer_out.Reset();
    producer_err.Reset();
    consumer_err.Reset();
  }
};

// What the pump saw, beyond the byte counts.
struct PumpResult {
  bool timed_out = false;
  bool consumer_stopped_reading = false;
};

// The relay is refilled only once it is empty, so a slow consumer leaves the producer blocked on
// its own full pipe instead of growing our memory. Early returns leave streams open; the caller
// closes them.
Result<PumpResult> Pump(const PipelineRequest& request, Streams& s,
                        std::optional<Clock::time_point> deadline, PipelineOutcome& outcome,
                        SigpipeGuard& sigpipe) {
  PumpResult result;
  std::vector<char> relay(kBufferSize);
  std::vector<char> output(kBufferSize);
  // Bytes from begin up to end are still owed to the consumer. After a read of 10 and a write that
  // takes 4, begin is 4 and end 10, and the producer is not read again until the other 6 are gone.
  size_t begin = 0;
  size_t end = 0;
  while (s.any_open()) {
    if (deadline && Clock::now() >= *deadline) {
      result.timed_out = true;
      return result;
    }
    // Everything the producer wrote has been fed: the consumer sees its end.
    if (!s.producer_out.open() && begin == end) s.consumer_in.Reset();
    // poll skips negative descriptors and leaves their revents at 0, which is how the idle side of
    // the relay is masked out.
    pollfd fds[5] = {
        {begin == end ? s.producer_out.get() : -1, POLLIN, 0},
        {begin < end ? s.consumer_in.get() : -1, POLLOUT, 0},
        {s.consumer_out.get(), POLLIN, 0},
        {s.producer_err.get(), POLLIN, 0},
        {s.consumer_err.get(), POLLIN, 0},
    };
    if (poll(fds, 5, PollWait(deadline)) < 0) {
      if (errno == EINTR) continue;
      return SystemError("poll", errno);
    }
    // Tests for any event, not just POLLIN: a closed writer may show up as POLLHUP alone, and only
    // the read returning 0 then closes our end.
    if (fds[0].revents != 0) {
      const ssize_t n = read(s.producer_out.get(), relay.data(), relay.size());
      if (n > 0) {
        begin = 0;
        end = static_cast<size_t>(n);
      } else if (n == 0) {
        s.producer_out.Reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return SystemError("reading from child", errno);
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = write(s.consumer_in.get(), relay.data() + begin, end - begin);
      if (n >= 0) {
        begin += static_cast<size_t>(n);
        outcome.piped += static_cast<uint64_t>(n);
      } else if (errno == EPIPE) {
        // The consumer is gone: nothing more of the producer's can be used.
        sigpipe.NoteRaised();
        result.consumer_stopped_reading = true;
        // Emptying the relay keeps the loop from writing to the closed end. Closing the producer's
        // output makes its next write fail, while the loop goes on collecting what the consumer
        // still has to say.
        begin = end = 0;
        s.consumer_in.Reset();
        s.producer_out.Reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return SystemError("writing to child", errno);
      }
    }
    if (fds[2].revents != 0) {
      const ssize_t n = read(s.consumer_out.get(), output.data(), output.size());
      if (n > 0) {
        // The view points into a buffer that the next read overwrites, so the sink must copy what
        // it keeps. Nothing is relayed while it runs, and a refused piece is not counted as
        // delivered.
        if (!request.sink(std::string_view(output.data(), static_cast<size_t>(n)))) {
          outcome.sink_refused = true;
          return result;
        }
        outcome.delivered += static_cast<uint64_t>(n);
      } else if (n == 0) {
        s.consumer_out.Reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        return SystemError("reading from child", errno);
      }
    }
    if (fds[3].revents != 0) {
      if (Error error = DrainStderr(s.producer_err, outcome.producer_err)) return error;
    }
    if (fds[4].revents != 0) {
      if (Error error = DrainStderr(s.consumer_err, outcome.consumer_err)) return error;
    }
  }
  return result;
}

}  // namespace

Result<PipelineOutcome> RunPipeline(const PipelineRequest& request) {
  PipelineOutcome outcome;
  if (request.producer.empty() || request.consumer.empty()) return Error("exec: no command");
  const std::optional<std::string> producer_path = LookPath(request.producer[0]);
  const std::optional<std::string> consumer_path = LookPath(request.consumer[0]);
  // Both lookups come before any spawn, so one run can report two missing commands. If only one is
  // missing, the other's outcome keeps its default although it never ran.
  if (!producer_path || !consumer_path) {
    if (!producer_path) outcome.producer = NotFoundOnPath(request.producer[0]);
    if (!consumer_path) outcome.consumer = NotFoundOnPath(request.consumer[0]);
    return outcome;
  }

  Pipe produced, consumed_in, consumed_out, producer_err, consumer_err;
  for (Pipe* pipe : {&produced, &consumed_in, &consumed_out}) {
    if (Error error = OpenPipe(*pipe)) return error;
  }
  if (request.capture_producer_stderr) {
    if (Error error = OpenPipe(producer_err)) return error;
  }
  if (request.capture_consumer_stderr) {
    if (Error error = OpenPipe(consumer_err)) return error;
  }
  // Writes take what fits, so a full pipe never blocks reading the output.
  fcntl(consumed_in.write_end.get(), F_SETFL, O_NONBLOCK);

  // Needed before the spawns, which take the old mask from it, and throughout Pump, whose writes
  // may hit a pipe without a reader.
  SigpipeGuard sigpipe;
  pid_t producer = -1;
  pid_t consumer = -1;
  if (Error error = Spawn(*producer_path, request.producer, -1, produced.write_end.get(),
                          producer_err.write_end.get(), sigpipe.old_mask(), producer)) {
    outcome.producer = error;
    return outcome;
  }
  if (Error error = Spawn(*consumer_path, request.consumer, consumed_in.read_end.get(),
                          consumed_out.write_end.get(), consumer_err.write_end.get(),
                          sigpipe.old_mask(), consumer)) {
    // Killed before it is waited for: its output pipe is still open here and nobody reads it, so
    // it could block forever.
    kill(producer, SIGKILL);
    Wait(producer);
    outcome.consumer = error;
    return outcome;
  }
  const auto start = Clock::now();
  // Only the children may hold these ends, or end of file never comes.
  Streams streams{std::move(produced.read_end), std::move(consumed_in.write_end),
                  std::move(consumed_out.read_end), std::move(producer_err.read_end),
                  std::move(consumer_err.read_end)};
  produced.write_end.Reset();
  // While we held this read end, writing to a consumer that had exited would fill the pipe and
  // give EAGAIN, never EPIPE.
  consumed_in.read_end.Reset();
  consumed_out.write_end.Reset();
  producer_err.write_end.Reset();
  consumer_err.write_end.Reset();

  std::optional<Clock::time_point> deadline;
  if (request.time_limit.count() > 0) deadline = start + request.time_limit;
  Result<PumpResult> pumped = Pump(request, streams, deadline, outcome, sigpipe);
  const bool timed_out = pumped.ok() && pumped.value().timed_out;
  const bool stop_now = !pumped.ok() || outcome.sink_refused;
  bool producer_timed_out = false;
  bool consumer_timed_out = false;
  int producer_status = 0;
  int consumer_status = 0;
  if (timed_out) {
    // Whichever has not ended by the deadline is the one that timed out,
    // judged before our pipe ends close: a consumer at end of file would
    // otherwise end by itself in between and pass for one that finished.
    producer_timed_out = waitpid(producer, &producer_status, WNOHANG) == 0;
    consumer_timed_out = waitpid(consumer, &consumer_status, WNOHANG) == 0;
    // A child that waitpid already reaped has its status stored and must be neither signalled nor
    // waited for again, as its process id may be reused.
    if (producer_timed_out) kill(producer, SIGKILL);
    if (consumer_timed_out) kill(consumer, SIGKILL);
  }
  streams.CloseAll();
  if (timed_out) {
    if (producer_timed_out) producer_status = Wait(producer);
    if (consumer_timed_out) consumer_status = Wait(consumer);
  } else if (stop_now) {
    // Nobody will read or feed the children any more; don't wait on their whim.
    kill(producer, SIGKILL);
    kill(consumer, SIGKILL);
    producer_status = Wait(producer);
    consumer_status = Wait(consumer);
  } else if (deadline) {
    // Closed streams do not mean ended programs, since a child can close its output and run on.
    // Both waits share the one deadline rather than getting a fresh limit each.
    producer_status = WaitUntil(producer, *deadline, &producer_timed_out);
    consumer_status = WaitUntil(consumer, *deadline, &consumer_timed_out);
  } else {
    producer_status = Wait(producer);
    consumer_status = Wait(consumer);
  }
  if (!pumped.ok()) return pumped.error();
  outcome.producer = producer_timed_out ? TimedOut(request.time_limit) : StatusError(producer_status);
  outcome.consumer = consumer_timed_out ? TimedOut(request.time_limit) : StatusError(consumer_status);
  // Needs both signs: with a consumer like `head` that quits early, a producer ended by the broken
  // pipe counts as cut off, but one that had already finished does not.
  outcome.producer_cut_off =
      pumped.value().consumer_stopped_reading && EndedByBrokenPipe(producer_status);
  return outcome;
}

}  // namespace util
