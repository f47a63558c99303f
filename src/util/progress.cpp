/*
 * Draws a status line on the terminal from a background thread and keeps it from mixing with the
 * program's own output. progress_init() replaces stderr, and stdout if it is a terminal, with
 * streams whose writes erase the line first. progress_begin() starts the thread, which redraws at
 * intervals from progress_line(), and progress_end() joins it and erases. The Display's mutex
 * covers drawing, routed writes and the labels, while the byte count is atomic so that workers can
 * update it without waiting for the terminal. If stderr is not a terminal, no thread is started.
 */
#include "util/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "util/format_size.h"
#include "util/open_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// The process's one progress display. Allocated once and never freed, so that
// the exit handler and a stream written during exit always find it.
struct Display {
    std::mutex mutex;
    std::condition_variable wake;
    bool initialised = false;
    bool routed = false;       // stdout/stderr go through the streams below
    int err_fd = 2;            // where the line is drawn
    std::FILE* real_stdout = nullptr;
    std::FILE* real_stderr = nullptr;
    std::FILE* routed_stdout = nullptr;
    std::FILE* routed_stderr = nullptr;

    bool at_line_start = true;  // after the program's last byte to the terminal
    int shown_columns = 0;      // columns the drawn line covers; 0: not shown
    std::string shown_text;     // the text drawn last

    // Set by progress_begin() and cleared by stop_drawer() after the join; stopping is what the
    // drawer's wait tests.
    bool running = false;
    bool stopping = false;
    std::thread drawer;
    // Relaxed order is enough throughout, since no other data is published through this count.
    std::atomic<uint64_t> done{0};
    int follow_fd = -1;         // progress_follow
    // Added to the descriptor's offset: base 1000 and offset 200 show as 1200.
    uint64_t follow_base = 0;
    uint64_t total = 0;
    std::string file;
    Clock::time_point start;
    ProgressTiming timing;
};

Display& display()
{
    static Display* instance = new Display;
    return *instance;
}

// Columns of escaped text: one per ASCII byte, two per other character (wide
// characters take two, so the line never wraps), none for continuation bytes.
int columns(std::string_view text)
{
    // "aé" counts 3: one for the letter, two for the lead byte 0xC3, none for 0xA9.
    int count = 0;
    for (unsigned char byte : text)
        count += byte < 0x80 ? 1 : byte >= 0xC0 ? 2 : 0;
    return count;
}

void erase_locked(Display& d)
{
    if (d.shown_columns == 0)
        return;
    std::string blank = "\r" + std::string(static_cast<std::size_t>(d.shown_columns), ' ') + "\r";
    write_all(d.err_fd, blank.data(), blank.size());
    // Zero also makes the next draw_locked() write its text even if it has not changed.
    d.shown_columns = 0;
}

int terminal_width(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    // Used when the size cannot be read or is reported as zero columns.
    return 80;
}

void raise_done(Display& d, uint64_t done)
{
    // The count only goes up here. A failed exchange reloads seen, so raising 300 to 500 stops
    // without storing if another thread has meanwhile reached 600.
    uint64_t seen = d.done.load(std::memory_order_relaxed);
    while (done > seen && !d.done.compare_exchange_weak(seen, done, std::memory_order_relaxed)) {
    }
}

void draw_locked(Display& d)
{
    if (d.follow_fd >= 0) {
        // Seeking by 0 reads the position without moving it. A descriptor that cannot seek gives
        // -1 and leaves the count alone.
        off_t offset = lseek(d.follow_fd, 0, SEEK_CUR);
        if (offset > 0)
            raise_done(d, d.follow_base + static_cast<uint64_t>(offset));
    }
    double seconds = std::chrono::duration<double>(Clock::now() - d.start).count();
    std::string text =
        progress_line(d.done.load(std::memory_order_relaxed), d.total, seconds, d.file, terminal_width(d.err_fd));
    // The same text again would only cost the terminal bytes.
    if (d.shown_columns > 0 && text == d.shown_text)
        return;
    int width = columns(text);
    std::string out = "\r" + text;
    // A line of 36 columns over one of 40 gets 4 blanks to cover the old tail. shown_columns then
    // stays 40, so a later erase still clears the full width.
    if (d.shown_columns > width)
        out.append(static_cast<std::size_t>(d.shown_columns - width), ' ');
    if (write_all(d.err_fd, out.data(), out.size())) {
        d.shown_columns = std::max(d.shown_columns, width);
        d.shown_text = std::move(text);
    }
}

void drawer_loop()
{
    Display& d = display();
    std::unique_lock<std::mutex> lock(d.mutex);
    // The first drawing waits for the delay, so a run that ends sooner shows no line.
    Clock::time_point next = d.start + d.timing.delay;
    // The mutex is released while waiting. A timeout returns false and draws; stopping returns
    // true and ends the loop.
    while (!d.wake.wait_until(lock, next, [&d] { return d.stopping; })) {
        // A partial line (a question awaiting its answer) is left alone.
        if (d.at_line_start)
            draw_locked(d);
        // Counted from now rather than from the last deadline, so a slow terminal does not cause a
        // burst of redraws.
        next = Clock::now() + d.timing.interval;
    }
}

// The routed streams: every write first erases the line, then goes to the
// stream that stood in place before (and is flushed there at once, so that
// it reaches the terminal before the next drawing). Errors that stream meets
// are its own, and show on the routed stream too.
struct Sink {
    std::FILE* target = nullptr;
};
Sink stdout_sink;
Sink stderr_sink;

ssize_t routed_write(void* cookie, const char* data, std::size_t size)
{
    Display& d = display();
    // Held from the erase to the flush, so the drawer cannot put the line back in between. The
    // target is the earlier stream, so writing to it does not come back here.
    std::lock_guard<std::mutex> lock(d.mutex);
    erase_locked(d);
    if (size == 0)
        return 0;
    std::FILE* target = static_cast<Sink*>(cookie)->target;
    std::size_t wrote = std::fwrite(data, 1, size, target);
    // When everything was accepted but the flush failed, the write is reported as failed, since
    // the bytes may not have reached the terminal.
    if (std::fflush(target) != 0 && wrote == size)
        wrote = 0;
    // After a prompt such as "Replace? " this is false, and the drawer holds off until a write
    // ends in a newline.
    if (wrote > 0)
        d.at_line_start = data[wrote - 1] == '\n';
    if (wrote == 0) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(wrote);
}

std::FILE* open_routed(Sink* sink, int buffering)
{
    cookie_io_functions_t io{};
    // Only write is supplied, so closing the routed stream does not close its target.
    io.write = routed_write;
    std::FILE* stream = fopencookie(sink, "w", io);
    if (stream != nullptr && std::setvbuf(stream, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ) != 0) {
        std::fclose(stream);
        return nullptr;
    }
    return stream;
}

void stop_drawer(Display& d)
{
    std::unique_lock<std::mutex> lock(d.mutex);
    if (!d.running)
        return;
    d.stopping = true;
    // The drawer needs the mutex to wake and see stopping; joining with it held would deadlock.
    lock.unlock();
    d.wake.notify_all();
    d.drawer.join();
    lock.lock();
    d.running = false;
    d.stopping = false;
    erase_locked(d);
}

// At exit (also through exit() from deep inside a run): stop drawing, erase,
// and hand the program's buffered output to the real streams.
void restore_at_exit()
{
    Display& d = display();
    // The drawer goes first, so no line is drawn after the last output. The mutex must be free for
    // the flushes below, because they pass through routed_write(), which takes it.
    stop_drawer(d);
    if (!d.routed)
        return;
    std::fflush(d.routed_stdout);
    std::fflush(d.routed_stderr);
    // Output written later during exit goes straight to the real streams.
    stdout = d.real_stdout;
    stderr = d.real_stderr;
    d.routed = false;
}

}  // namespace

void progress_init()
{
    // No lock is taken, so the first call must come before other threads use the display or the
    // standard streams.
    Display& d = display();
    if (d.initialised)
        return;
    d.initialised = true;
    if (!isatty(2))
        return;
    // Text already buffered goes out before the streams change, which keeps the output in order.
    std::fflush(stdout);
    std::fflush(stderr);
    // By descriptor: the stream in place may have none of its own.
    bool route_stdout = isatty(1) != 0;
    stdout_sink.target = stdout;
    stderr_sink.target = stderr;
    // stderr unbuffered and stdout line-buffered, as is usual for a terminal.
    std::FILE* err = open_routed(&stderr_sink, _IONBF);
    std::FILE* out = route_stdout ? open_routed(&stdout_sink, _IOLBF) : nullptr;
    // Both streams are routed or neither: output that bypassed routed_write() would land on top of
    // the drawn line.
    if (err == nullptr || (route_stdout && out == nullptr)) {
        if (err != nullptr)
            std::fclose(err);
        if (out != nullptr)
            std::fclose(out);
        return;
    }
    d.real_stdout = stdout;
    d.real_stderr = stderr;
    d.routed_stderr = err;
    // Falls back to the stream in place, so restore_at_exit() can flush it without a test.
    d.routed_stdout = out != nullptr ? out : stdout;
    stderr = err;
    if (out != nullptr)
        stdout = out;
    d.routed = true;
    std::atexit(restore_at_exit);
}

bool progress_enabled()
{
    progress_init();
    return display().routed;
}

void progress_begin(uint64_t total, ProgressTiming timing)
{
    progress_init();
    Display& d = display();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.done.store(0, std::memory_order_relaxed);
    d.total = total;
    d.file.clear();
    // A call during a run resets the count, total and name but keeps the thread, its clock and its
    // timing.
    if (d.running || !d.routed)
        return;
    d.start = Clock::now();
    d.timing = timing;
    d.running = true;
    d.stopping = false;
    // Started with the mutex held, so the drawer waits at its first lock until this function
    // returns.
    d.drawer = std::thread(drawer_loop);
}

void progress_file(std::string_view name)
{
    Display& d = display();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running)
        d.file.assign(name);
}

void progress_add(uint64_t bytes)
{
    display().done.fetch_add(bytes, std::memory_order_relaxed);
}

void progress_set(uint64_t done)
{
    display().done.store(done, std::memory_order_relaxed);
}

void progress_reach(uint64_t done)
{
    raise_done(display(), done);
}

void progress_follow(int fd, uint64_t base)
{
    Display& d = display();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.follow_fd = fd;
    d.follow_base = base;
}

uint64_t progress_done()
{
    return display().done.load(std::memory_order_relaxed);
}

void progress_fraction(uint64_t part, uint64_t whole)
{
    Display& d = display();
    uint64_t total;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        total = d.total;
    }
    // The share of nothing is undefined, so the count is left as it was.
    if (whole == 0)
        return;
    part = std::min(part, whole);
    // The product can exceed 64 bits before the division brings it back to at most total. A total
    // of 1000 at 1 of 3 gives 333.
    d.done.store(static_cast<uint64_t>(static_cast<unsigned __int128>(total) * part / whole),
                 std::memory_order_relaxed);
}

void progress_pass(uint64_t total, std::string_view name)
{
    Display& d = display();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.running)
        return;
    d.done.store(0, std::memory_order_relaxed);
    d.total = total;
    d.file.assign(name);
    // The clock restarts with the count, so rate and ETA describe this pass alone.
    d.start = Clock::now();
}

void progress_end()
{
    Display& d = display();
    // Called before the lock is taken, since it locks the mutex itself. With the drawer joined,
    // nothing here seeks on follow_fd any more.
    stop_drawer(d);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.follow_fd = -1;
    d.done.store(0, std::memory_order_relaxed);
    d.total = 0;
    d.file.clear();
}

ProgressReporter progress_reporter()
{
    ProgressReporter reporter;
    // The first argument is ignored because the display belongs to the whole process.
    reporter.pass = [](void*, uint64_t total, std::string_view name) { progress_pass(total, name); };
    reporter.set = [](void*, uint64_t done) { progress_set(done); };
    reporter.reach = [](void*, uint64_t done) { progress_reach(done); };
    reporter.fraction = [](void*, uint64_t part, uint64_t whole) { progress_fraction(part, whole); };
    return reporter;
}

std::string progress_duration(uint64_t seconds)
{
    char text[48];
    // 3725 seconds print as 1:02:05, and 125 as 2:05.
    unsigned long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, s);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu", m, s);
    return text;
}

std::string progress_escape(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    // The form printed paths take elsewhere (util/printable.h): a backslash
    // and three octal digits.
    auto octal = [&out](unsigned char byte) {
        out += '\\';
        out += static_cast<char>('0' + (byte >> 6));
        out += static_cast<char>('0' + ((byte >> 3) & 7));
        out += static_cast<char>('0' + (byte & 7));
    };
    // False past the end of the name, so a sequence cut short there is escaped. The bounds for the
    // second byte rule out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF
    // (F4).
    auto cont = [&name](std::size_t at, unsigned char low, unsigned char high) {
        if (at >= name.size())
            return false;
        unsigned char byte = static_cast<unsigned char>(name[at]);
        return byte >= low && byte <= high;
    };
    std::size_t i = 0;
    while (i < name.size()) {
        unsigned char byte = static_cast<unsigned char>(name[i]);
        std::size_t length = 0;
        if (byte >= 0x20 && byte < 0x7F)
            length = 1;
        else if (byte >= 0xC2 && byte <= 0xDF)
            // U+0080..U+009F are the C1 control characters.
            length = cont(i + 1, byte == 0xC2 ? 0xA0 : 0x80, 0xBF) ? 2 : 0;
        else if (byte >= 0xE0 && byte <= 0xEF)
            length = cont(i + 1, byte == 0xE0 ? 0xA0 : 0x80, byte == 0xED ? 0x9F : 0xBF) &&
                             cont(i + 2, 0x80, 0xBF)
                         ? 3
                         : 0;
        else if (byte >= 0xF0 && byte <= 0xF4)
            length = cont(i + 1, byte == 0xF0 ? 0x90 : 0x80, byte == 0xF4 ? 0x8F : 0xBF) &&
                             cont(i + 2, 0x80, 0xBF) && cont(i + 3, 0x80, 0xBF)
                         ? 4
                         : 0;
        if (length == 0) {
            // Only one byte is consumed, so a valid character after a stray lead byte survives. C2
            // 9B, a control character, becomes \302\233.
            octal(byte);
            ++i;
        } else {
            out.append(name.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string progress_line(uint64_t done, uint64_t total, double seconds, std::string_view file, int width)
{
    std::string line = "  " + format_size(done);
    if (total > 0) {
        // Rounded down: 999 of 1000 shows 99%, and a count past the total stays at 100%.
        uint64_t percent = done >= total ? 100 : static_cast<uint64_t>(static_cast<double>(done) * 100.0 /
                                                                        static_cast<double>(total));
        line += " / " + format_size(total) + " (" + std::to_string(percent) + "%)";
    }
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    line += "  " + format_size(static_cast<uint64_t>(rate)) + "/s";
    if (total > 0 && rate > 0) {
        double left = done >= total ? 0 : static_cast<double>(total - done) / rate;
        // Rounds up, so 2.1 seconds left shows 0:03 while exactly 2 shows 0:02.
        line += "  ETA " + progress_duration(static_cast<uint64_t>(left + 0.999));
    }

    // One column is left free so that the cursor does not wrap to the next row.
    const int limit = std::max(width, 2) - 1;
    if (columns(line) > limit)
        return line.substr(0, static_cast<std::size_t>(limit));
    std::string name = progress_escape(file);
    // Two columns go to the gap before the name. At width 80 with 50 columns of figures, 27
    // remain; under 8 the name is left out.
    int room = limit - columns(line) - 2;
    if (name.empty() || room < 8)
        return line;
    if (columns(name) > room) {
        // Keep the end of the name, which tells files apart; cut at a
        // character boundary.
        std::size_t from = 0;
        // Three columns are kept for the dots. With room for 10, "directory/data.bin" becomes
        // "...ata.bin".
        while (columns(std::string_view(name).substr(from)) > room - 3)
            do
                ++from;
            while (from < name.size() && (static_cast<unsigned char>(name[from]) & 0xC0) == 0x80);
        name = "..." + name.substr(from);
    }
    return line + "  " + name;
}
