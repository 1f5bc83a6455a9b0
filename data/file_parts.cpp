#include "data/file_parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "data/data_scan.h"

namespace redfinch {

namespace {

// The size of input at its first look when it is a regular file, else -1.
std::int64_t RegularFileSize(const InputFile& input) {
  return input.info.regular ? input.info.size : -1;
}

// The first line start at or after offset in the open file fd of size bytes, or size when no
// line feed follows.
std::int64_t LineStartFrom(int fd, std::int64_t offset, std::int64_t size) {
  if (offset <= 0) return 0;
  char chunk[1 << 16];
  // The line feed that ends the line holding offset - 1; when that byte is one, offset starts a
  // line already.
  for (std::int64_t at = offset - 1; at < size;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
    if (n <= 0) break;
    const void* found = std::memchr(chunk, '\n', static_cast<std::size_t>(n));
    if (found != nullptr) return at + (static_cast<const char*>(found) - chunk) + 1;
    at += n;
  }
  return size;
}

}  // namespace

std::size_t PartCountFor(const InputFile& input, std::int64_t minPartBytes) {
  const std::int64_t size = RegularFileSize(input);
  if (size <= 0) return 1;
  const std::size_t threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostParts);
  const std::int64_t bySize = size / std::max<std::int64_t>(minPartBytes, 1);
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(bySize, 1, static_cast<std::int64_t>(threads)));
}

std::size_t PartCountFor(const InputFile& input, FilePart within) {
  const std::int64_t size = RegularFileSize(input);
  if (size <= 0) return 1;
  const std::int64_t end = within.end >= 0 ? std::min(within.end, size) : size;
  const std::int64_t bytes = std::max<std::int64_t>(end - within.begin, 0);
  const std::size_t threads =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostParts);
  return static_cast<std::size_t>(
      std::clamp<std::int64_t>(bytes / kMinPartBytes, 1, static_cast<std::int64_t>(threads)));
}

std::vector<FilePart> SplitFile(const InputFile& input, std::size_t parts, FilePart within) {
  const std::int64_t fileSize = RegularFileSize(input);
  const std::int64_t size = within.end >= 0 ? std::min(within.end, fileSize) : fileSize;
  const std::int64_t first = within.begin;
  const int fd =
      size - first > 0 && parts > 1 ? ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return {within};
  std::vector<FilePart> cut;
  std::int64_t begin = first;
  for (std::size_t j = 1; j < parts; ++j) {
    const auto n = static_cast<std::int64_t>(parts);
    const auto k = static_cast<std::int64_t>(j);
    const std::int64_t bytes = size - first;
    const std::int64_t target = first + bytes / n * k + bytes % n * k / n;
    if (target <= begin) continue;
    const std::int64_t start = LineStartFrom(fd, target, size);
    if (start >= size) break;
    cut.push_back({begin, start});
    begin = start;
  }
  ::close(fd);
  cut.push_back({begin, within.end});
  return cut;
}

LineReader OpenPart(const InputFile& input, FilePart part, std::size_t blockSize) {
  LineReader reader(input, part, blockSize);
  if (!reader.IsOpen()) throw UnreadablePart(input);
  return reader;
}

void PartReaders::MakePlaces(std::size_t count) {
  if (spares_.size() < count) spares_.resize(count);
}

LineReader PartReaders::Open(std::size_t place, FilePart part) {
  std::optional<LineReader>& spare = spares_.at(place);
  if (!spare) return OpenPart(input_, part, blockSize_);
  LineReader reader(input_, part, std::move(*spare));
  spare.reset();
  if (!reader.IsOpen()) throw UnreadablePart(input_);
  return reader;
}

void PartReaders::Keep(std::size_t place, LineReader&& reader) {
  reader.Close();
  spares_.at(place).emplace(std::move(reader));
}

std::vector<LineReader> OpenParts(const InputFile& input, const std::vector<FilePart>& parts) {
  std::vector<LineReader> readers;
  readers.reserve(parts.size());
  for (const FilePart& part : parts)
    readers.push_back(OpenPart(input, part));
  return readers;
}

void RunParts(std::size_t count, const std::function<void(std::size_t)>& work,
              const std::function<void()>& whileWaiting) {
  std::vector<std::exception_ptr> failures(count);
  const auto guarded = [&](std::size_t j) {
    try {
      work(j);
    } catch (...) {
      failures[j] = std::current_exception();
    }
  };
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;  // threads whose part is done
  std::vector<std::thread> threads;
  std::size_t started = 1;  // parts 1 .. started - 1 have threads
  try {
    threads.reserve(count);
    for (; started < count; ++started) {
      threads.emplace_back([&, j = started] {
        guarded(j);
        const std::lock_guard<std::mutex> lock(mutex);
        ++done;
        finished.notify_one();
      });
    }
  } catch (const std::exception&) {
    // No more threads to be had (a process or memory limit): the rest run here, in order, so a
    // part that waits for the one before it never waits for one that has not begun.
  }
  if (count > 0) guarded(0);
  for (std::size_t j = started; j < count; ++j)
    guarded(j);
  std::exception_ptr waitFailure;
  if (whileWaiting) {
    std::unique_lock<std::mutex> lock(mutex);
    const auto allDone = [&] { return done == threads.size(); };
    while (!finished.wait_for(lock, std::chrono::milliseconds(100), allDone)) {
      lock.unlock();
      try {
        whileWaiting();
      } catch (...) {
        waitFailure = std::current_exception();
        break;
      }
      lock.lock();
    }
  }
  for (std::thread& thread : threads)
    thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (waitFailure) std::rethrow_exception(waitFailure);
}

void RunNumberedParts(const InputFile& input, const std::vector<FilePart>& parts,
                      const std::function<void(std::size_t, std::int64_t)>& work) {
  // firstLines[j] is set by part j's thread; part j + 1's thread waits for it.
  std::vector<std::promise<std::int64_t>> firstLines(parts.size());
  std::vector<std::shared_future<std::int64_t>> known;
  known.reserve(parts.size());
  for (std::promise<std::int64_t>& firstLine : firstLines)
    known.push_back(firstLine.get_future().share());
  RunParts(parts.size(), [&](std::size_t j) {
    std::int64_t firstLine = 0;
    try {
      if (j > 0) {
        LineReader before = OpenPart(input, parts[j - 1]);
        before.LeaveOutOfProgress();  // part j - 1's own thread reports its bytes
        std::int64_t lineFeeds = 0;
        for (std::string_view block = before.NextBlock(); !block.empty();
             block = before.NextBlock()) {
          lineFeeds += CountLineFeeds(block.data(), block.size());
        }
        firstLine = known[j - 1].get() + lineFeeds;
      }
      firstLines[j].set_value(firstLine);
    } catch (...) {
      // The parts after this one must not wait for a number that never comes.
      firstLines[j].set_exception(std::current_exception());
      throw;
    }
    work(j, firstLine);
  });
}

}  // namespace redfinch
