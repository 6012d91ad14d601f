// The capture thread on X11: MIT-SHM images of each monitor's rectangle of the
// root window, DAMAGE to learn which monitors changed, and XRandR to notice a
// monitor that vanished or changed its geometry.
//
// The X server writes each picture straight into the shared memory that
// becomes the published Frame's pixels: the frame pool of each monitor hands
// out memfd-backed segments that are attached to the server once and reused
// when the last holder of a frame lets it go. Segments dropped by the pool are
// detached by the capture thread on its next pass.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include "base/debug_log.h"
#include "base/unique_fd.h"
#include "media/screen_capture.h"
#include "media/xcb_util.h"

namespace tarvolin::remote {
namespace {

using namespace std::chrono_literals;

// Upper bound on the summed frame byte sizes of the monitors one attempt captures; `open` ends the
// attempt with kCaptureTooLarge once the running total passes it.
constexpr std::uint64_t kMaxAttemptBytes = 268'435'456;
// How long an idle pass waits for X events when no damage is pending and every monitor already has
// a picture; it also bounds how late released segments are detached and the periodic layout check
// runs.
constexpr auto kEventWait = 50ms;
// The recovery wait is taken in these steps so the injected clock is re-read between them; 10
// steps give the 250 ms retry interval.
constexpr auto kRecoveryStep = 25ms;
constexpr int kRecoverySteps = 10;
// The layout is re-read at least this often even when no RandR notification arrives.
constexpr auto kLayoutCheckInterval = 1s;

// Thrown inside an attempt to end it with a code.
struct AttemptEnded {
    // One of the kCapture* codes; `run` turns it into Recovering or Failed.
    std::uint32_t code;
};

// Segment ids whose frames were freed (on any thread); the capture thread
// detaches them from the server while its connection lasts.
struct SegmentReleases {
    // Guards both fields below; buffer destructors on any thread and the capture thread take it.
    std::mutex mutex;
    std::vector<xcb_shm_seg_t> released;
    // Set to false by the Session destructor, after which freed buffers no longer queue ids for a
    // connection that is going away.
    bool connectionOpen = true;
};

// Frame storage that is a shared mapping of a memfd which the X server also has attached as
// `segment_`, so a shared-memory GetImage writes straight into the frame's pixels.
class ShmPixelBuffer final : public PixelBuffer {
  public:
    ShmPixelBuffer(std::uint8_t* data, std::size_t size, xcb_shm_seg_t segment,
                   std::shared_ptr<SegmentReleases> releases)
        : data_(data), size_(size), segment_(segment), releases_(std::move(releases)) {}
    // Runs on whichever thread drops the last reference to the frame, so it touches only its own
    // mapping and the locked release list, never the X connection.
    ~ShmPixelBuffer() override {
        ::munmap(data_, size_);
        std::lock_guard lock(releases_->mutex);
        if (releases_->connectionOpen) {
            // A destructor must not throw; if queuing fails, the segment stays attached until the
            // connection closes.
            try {
                releases_->released.push_back(segment_);
            } catch (const std::bad_alloc&) {
                // The server frees the segment with the connection.
            }
        }
    }
    // Copies would unmap the same mapping twice.
    ShmPixelBuffer(const ShmPixelBuffer&) = delete;
    ShmPixelBuffer& operator=(const ShmPixelBuffer&) = delete;

    std::uint8_t* data() noexcept override { return data_; }
    std::size_t size() const noexcept override { return size_; }
    // The id under which the server knows this mapping; `capture` passes it to the shared-memory
    // GetImage.
    xcb_shm_seg_t segment() const noexcept { return segment_; }

  private:
    std::uint8_t* data_;
    std::size_t size_;
    xcb_shm_seg_t segment_;
    std::shared_ptr<SegmentReleases> releases_;
};

// Wakes a poll when a stop is requested.
class StopSignal final {
  public:
    // fd_ is declared first, so the eventfd exists before the stop_callback can fire; if a stop
    // was already requested, the callback runs here in the constructor. Otherwise it runs on the
    // thread calling request_stop and makes the eventfd readable, which ends any poll on it.
    explicit StopSignal(std::stop_token token)
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), token_(token), callback_(token, [this] {
              const std::uint64_t one = 1;
              // The counter is never read, so once written the eventfd stays readable and every
              // later wait returns at once.
              [[maybe_unused]] const ssize_t n = ::write(fd_.get(), &one, sizeof one);
          }) {}

    bool stopRequested() const noexcept { return token_.stop_requested(); }
    // Waits up to `timeout` for `fd` to become readable (fd < 0: just waits);
    // returns early on a stop request.
    void wait(int fd, std::chrono::milliseconds timeout) const {
        // The eventfd comes first; with fd < 0 only it is polled, which turns the call into a
        // sleep that a stop cuts short.
        pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
        const int count = fd >= 0 ? 2 : 1;
        // Retries after a signal interruption, starting the full timeout again; the result is
        // otherwise ignored because callers re-check the clock, the stop flag and the event queue.
        while (::poll(fds, count, static_cast<int>(timeout.count())) < 0 && errno == EINTR) {
        }
    }

  private:
    UniqueFd fd_;
    std::stop_token token_;
    std::stop_callback<std::function<void()>> callback_;
};

// Integer nanoseconds since the clock's epoch, used as frame time stamps; `frameLoop` turns them
// back into a time point for pacing.
std::int64_t nanoseconds(MonotonicClock::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Rounding up keeps a wait from ending before its target: 1.2 ms left becomes 2 ms, where
// truncation would give a 0 ms poll that spins.
std::chrono::milliseconds roundUpMs(MonotonicClock::Duration d) {
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

// Owns the capture thread and the snapshot it publishes; everything except `published_` is touched
// by the capture thread only.
class ScreenCapture::Worker final {
  public:
    // A null clock falls back to steadyClock; thread_ is initialized last, so `run` starts with
    // every other member built.
    Worker(std::uint32_t frameRate, std::uint64_t selector, CaptureOptions options)
        : frameRate_(frameRate),
          selector_(selector),
          display_(std::move(options.display)),
          clock_(options.clock ? *options.clock : steadyClock()),
          thread_([this](std::stop_token token) { run(token); }) {}

    // request_stop fires the StopSignal callback, waking any poll; joining in the body keeps
    // mutex_ and published_ alive until `run` and its Session have finished.
    ~Worker() {
        thread_.request_stop();
        thread_.join();
    }

    // Copies under the lock; the frame is handed out as a shared pointer to an immutable Frame.
    CaptureSnapshot snapshot() const {
        std::lock_guard lock(mutex_);
        return published_;
    }

  private:
    // One selected monitor: its pool of shared-memory frames, its last picture (kept so unchanged
    // monitors can be recomposed) and whether damage touched it since that picture.
    struct Output {
        MonitorInfo monitor;
        std::unique_ptr<FramePool> pool;
        FramePtr latest;
        // Starts true so the first pass captures every monitor.
        bool dirty = true;
    };

    // Everything one attempt opens; released when the attempt ends.
    struct Session {
        std::unique_ptr<x11::Connection> connection;
        xcb_window_t root = XCB_NONE;
        std::uint8_t damageEvent = 0;
        std::uint8_t randrEvent = 0;
        xcb_damage_damage_t damage = XCB_NONE;
        // Shared with every ShmPixelBuffer so that buffers outliving the session still find the
        // lock and the flag.
        std::shared_ptr<SegmentReleases> releases = std::make_shared<SegmentReleases>();
        std::vector<Output> outputs;
        // Only created for AllMonitors, where more than one monitor can be selected.
        std::unique_ptr<FramePool> composePool;

        // Members are destroyed after this body in reverse order, so the pools are closed and
        // connectionOpen cleared before outputs drop their latest frames and before the connection
        // is disconnected; those frames' buffers then unmap without queuing ids.
        ~Session() {
            for (Output& output : outputs) {
                output.pool->close();
            }
            std::lock_guard lock(releases->mutex);
            releases->connectionOpen = false;
        }
    };

    // Each attempt builds a fresh Session, opens it and loops until an AttemptEnded; the Session
    // is destroyed when the try block ends, before the code is examined. A normal return from
    // frameLoop means a stop and leaves code at kCaptureOk.
    void run(std::stop_token token) {
        const StopSignal stop(token);
        try {
            while (!stop.stopRequested()) {
                std::uint32_t code = kCaptureOk;
                try {
                    Session session;
                    open(session);
                    setState(CaptureState::Running, kCaptureOk);
                    frameLoop(session, stop);
                } catch (const AttemptEnded& ended) {
                    code = ended.code;
                }
                // Checked before any state change, so a stop during an attempt is never reported
                // as Recovering or Failed.
                if (stop.stopRequested()) {
                    return;
                }
                // A code isRecoverableCaptureError rejects, such as kCaptureUnsupportedFormat,
                // ends the thread with the state Failed.
                if (!isRecoverableCaptureError(code)) {
                    setState(CaptureState::Failed, code);
                    return;
                }
                // While opening keeps failing with the same code the state stays Recovering, since
                // Running is set only after `open` succeeds.
                setState(CaptureState::Recovering, code);
                // 10 × 25 ms by the injected clock, noticing a stop at once.
                const auto until = clock_.now() + kRecoveryStep * kRecoverySteps;
                while (!stop.stopRequested() && clock_.now() < until) {
                    // Waits the smaller of one step and the rounded-up remainder: with 7.3 ms left
                    // it waits 8 ms.
                    stop.wait(-1, std::min<std::chrono::milliseconds>(
                                      kRecoveryStep, roundUpMs(until - clock_.now())));
                }
            }
        } catch (const std::bad_alloc&) {
            // Exceptions other than AttemptEnded end the thread for good; allocateSegment reports
            // memfd, ftruncate and mmap failures as bad_alloc, so they land here as
            // kCaptureOutOfMemory.
            fail(kCaptureOutOfMemory, "capture thread ran out of memory");
        } catch (const std::exception& e) {
            fail(kCaptureInternalError, e.what());
        } catch (...) {
            fail(kCaptureInternalError, "unknown exception in the capture thread");
        }
    }

    // Called from catch handlers, so it must not throw.
    void fail(std::uint32_t code, const char* what) noexcept {
        try {
            debugLog(std::string("capture failed: ") + what);
        } catch (...) {
            // Out of memory while logging: the state below still tells.
        }
        setState(CaptureState::Failed, code);
    }

    // Every state change clears the published frame, so a snapshot carries a frame only while
    // Running; pictureCount and latencyMs are kept. Only a change of state or code is logged.
    void setState(CaptureState state, std::uint32_t code) noexcept {
        bool changed;
        {
            std::lock_guard lock(mutex_);
            changed = published_.state != state || published_.error != code;
            published_.state = state;
            published_.error = code;
            published_.frame.reset();
        }
        if (changed) {
            // snprintf truncates if the line would not fit.
            char line[96];
            std::snprintf(line, sizeof line,
                          "Tarvolin.Remote: capture state=%d, HRESULT=0x%08" PRIX32 "\n",
                          static_cast<int>(state), code);
            debugWrite(line);
        }
    }

    // Ends the attempt unless pixels arrive as least-significant-byte-first 32-bit units with a
    // TrueColor root visual whose masks put red in bits 16–23, green in 8–15 and blue in 0–7.
    static void checkFormat(xcb_connection_t* c, const xcb_screen_t& screen) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            throw AttemptEnded{kCaptureUnsupportedFormat};
        }
        bool bitsOk = false;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            if (f.data->depth == screen.root_depth) {
                // If several pixmap formats list the root depth, the last one decides.
                bitsOk = f.data->bits_per_pixel == 32;
            }
        }
        bool visualOk = false;
        for (auto d = xcb_screen_allowed_depths_iterator(&screen); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == screen.root_visual) {
                    visualOk = d.data->depth >= 24 &&
                               v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                               v.data->red_mask == 0xFF0000 && v.data->green_mask == 0xFF00 &&
                               v.data->blue_mask == 0xFF;
                }
            }
        }
        if (!bitsOk || !visualOk) {
            throw AttemptEnded{kCaptureUnsupportedFormat};
        }
    }

    static void requireExtension(xcb_connection_t* c, xcb_extension_t* extension,
                                 std::uint8_t* firstEvent = nullptr) {
        // The cached extension data can be null when the connection has failed; the connection
        // error decides which code is thrown.
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
        if (!data || !data->present) {
            throw AttemptEnded{xcb_connection_has_error(c) ? kCaptureConnectionLost
                                                           : kCaptureExtensionMissing};
        }
        // Event codes of an extension are offsets from its first_event, which readEvents needs.
        if (firstEvent) {
            *firstEvent = data->first_event;
        }
    }

    // The monitors this selector takes from `list`, in list order.
    std::vector<MonitorInfo> selectMonitors(const MonitorInfoList& list) const {
        std::vector<MonitorInfo> taken;
        bool primarySeen = false;
        for (const MonitorInfo& m : list) {
            // Only the first monitor flagged primary in list order counts as the primary one.
            const bool firstPrimary = m.primary && !primarySeen;
            primarySeen = primarySeen || m.primary;
            if (selectorMatches(selector_, m, firstPrimary)) {
                taken.push_back(m);
                // Any selector other than AllMonitors takes at most the first match.
                if (selector_ != AllMonitors) {
                    break;
                }
            }
        }
        return taken;
    }

    void open(Session& s) {
        // The checks follow a fixed order: connection, extensions, versions, pixel format,
        // monitors and pools, then the damage object.
        s.connection = std::make_unique<x11::Connection>(display_);
        xcb_connection_t* c = s.connection->get();
        if (!s.connection->ok() || !s.connection->screen()) {
            throw AttemptEnded{kCaptureConnectionLost};
        }
        const xcb_screen_t& screen = *s.connection->screen();
        s.root = screen.root;
        requireExtension(c, &xcb_shm_id);
        requireExtension(c, &xcb_damage_id, &s.damageEvent);
        requireExtension(c, &xcb_xfixes_id);
        requireExtension(c, &xcb_randr_id, &s.randrEvent);
        x11::Reply<xcb_shm_query_version_reply_t> shm(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        x11::Reply<xcb_damage_query_version_reply_t> damage(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        x11::Reply<xcb_xfixes_query_version_reply_t> xfixes(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
        if (!shm || !damage || !xfixes) {
            throw AttemptEnded{xcb_connection_has_error(c) ? kCaptureConnectionLost
                                                           : kCaptureExtensionMissing};
        }
        x11::Reply<xcb_randr_query_version_reply_t> randr(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        if (!randr) {
            throw AttemptEnded{xcb_connection_has_error(c) ? kCaptureConnectionLost
                                                           : kCaptureExtensionMissing};
        }
        // Segments are passed as file descriptors (MIT-SHM 1.2); monitors are
        // XRandR 1.5's.
        if (shm->major_version < 1 || (shm->major_version == 1 && shm->minor_version < 2) ||
            xfixes->major_version < 2 || (randr->major_version == 1 && randr->minor_version < 5)) {
            throw AttemptEnded{kCaptureExtensionMissing};
        }
        checkFormat(c, screen);

        // An empty list can mean a failed request; the connection check separates that case, and
        // an empty selection below becomes kCaptureMonitorNotFound.
        const MonitorInfoList monitors = x11::enumerateMonitors(c, s.root);
        if (xcb_connection_has_error(c)) {
            throw AttemptEnded{kCaptureConnectionLost};
        }
        std::uint64_t total = 0;
        for (MonitorInfo& m : selectMonitors(monitors)) {
            const auto layout = checkFrameLayout(m.bounds.width(), m.bounds.height());
            // The total accumulates across monitors: two frames of 150,000,000 bytes reach
            // 300,000,000, which exceeds the cap, so the second ends the attempt. An invalid
            // layout also ends it as too large.
            if (!layout || (total += layout->byteSize) > kMaxAttemptBytes) {
                throw AttemptEnded{kCaptureTooLarge};
            }
            Output output;
            output.monitor = std::move(m);
            output.pool =
                std::make_unique<FramePool>(3, [c, releases = s.releases](std::size_t bytes) {
                    return allocateSegment(c, bytes, releases);
                });
            s.outputs.push_back(std::move(output));
        }
        if (s.outputs.empty()) {
            throw AttemptEnded{kCaptureMonitorNotFound};
        }
        if (selector_ == AllMonitors) {
            s.composePool = std::make_unique<FramePool>(3);
            // The composed picture covers the union computed from the full monitor list.
            all_ = selectionBounds(monitors, AllMonitors);
        }

        s.damage = xcb_generate_id(c);
        xcb_damage_create(c, s.damage, s.root, XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
        // A new damage object reports the whole window as damaged at once.
        // Every monitor is captured once anyway: empty the region, and after a
        // round trip drop the notifications sent so far. Damage after the
        // subtract is in the first pictures, which are taken after this.
        xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE);
        xcb_randr_select_input(
            c, s.root,
            XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
        // The reply comes back only after the server has handled every earlier request, so the
        // notifications the new damage object caused are already queued for the drain below.
        x11::Reply<xcb_get_input_focus_reply_t> sync(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!sync) {
            throw AttemptEnded{kCaptureConnectionLost};
        }
        // Discards every queued event, damage and RandR alike.
        while (x11::Reply<xcb_generic_event_t> dropped{xcb_poll_for_event(c)}) {
        }
    }

    // Creates a memfd of `bytes`, maps it shared and attaches it to the server by descriptor; the
    // checked request waits one round trip.
    static std::unique_ptr<PixelBuffer> allocateSegment(
        xcb_connection_t* c, std::size_t bytes, const std::shared_ptr<SegmentReleases>& releases) {
        // UniqueFd closes the descriptor on every throw until it is released to XCB.
        UniqueFd fd(::memfd_create("tarvolin-capture", MFD_CLOEXEC));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
            throw std::bad_alloc();
        }
        // The mapping keeps the memory alive after the descriptor is closed.
        void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (data == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        // Built before the attach request so that any throw below unmaps the memory through its
        // destructor.
        auto buffer = std::make_unique<ShmPixelBuffer>(static_cast<std::uint8_t*>(data), bytes,
                                                       segment, releases);
        // XCB closes the descriptor it sends.
        x11::Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_shm_attach_fd_checked(c, segment, fd.release(), 0)));
        if (error) {
            throw AttemptEnded{kCaptureRequestFailed};
        }
        if (xcb_connection_has_error(c)) {
            throw AttemptEnded{kCaptureConnectionLost};
        }
        return buffer;
    }

    // Swaps the list out under the lock and sends the detaches outside it, so buffer destructors
    // on other threads never wait on X calls.
    void detachReleasedSegments(Session& s) {
        std::vector<xcb_shm_seg_t> released;
        {
            std::lock_guard lock(s.releases->mutex);
            released.swap(s.releases->released);
        }
        for (const xcb_shm_seg_t segment : released) {
            xcb_shm_detach(s.connection->get(), segment);
        }
    }

    // Reads what the server sent. Damage notifications carry the bounding box
    // of everything damaged since the last subtract; the monitors it touches
    // are captured again. Any RandR notification asks for a layout check.
    void readEvents(Session& s, bool& damaged, bool& layoutChanged) {
        xcb_connection_t* c = s.connection->get();
        while (x11::Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
            // Clearing the top bit ignores the flag marking events sent by another client.
            const std::uint8_t type = event->response_type & 0x7F;
            if (type == s.damageEvent + XCB_DAMAGE_NOTIFY) {
                const auto* notify =
                    reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
                // Converts x, y, width, height to left, top, right, bottom: x 1900, y 0, width
                // 100, height 50 gives {1900, 0, 2000, 50}.
                const Rect area{notify->area.x, notify->area.y, notify->area.x + notify->area.width,
                                notify->area.y + notify->area.height};
                for (Output& output : s.outputs) {
                    // Dirty flags only accumulate here; `capture` is what clears them.
                    output.dirty = output.dirty || intersects(area, output.monitor.bounds);
                }
                // Makes frameLoop subtract the damage region before capturing.
                damaged = true;
            } else if (type == s.randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                       type == s.randrEvent + XCB_RANDR_NOTIFY) {
                layoutChanged = true;
            }
        }
        if (xcb_connection_has_error(c)) {
            throw AttemptEnded{kCaptureConnectionLost};
        }
    }

    // A captured monitor that vanished or moved, or (for AllMonitors) any
    // change of the set, ends the attempt so that it reopens on the new layout.
    void checkLayout(Session& s) {
        // Compares the monitors the selector takes now with the outputs by id and bounds, in
        // order.
        const MonitorInfoList now = x11::enumerateMonitors(s.connection->get(), s.root);
        if (xcb_connection_has_error(s.connection->get())) {
            throw AttemptEnded{kCaptureConnectionLost};
        }
        const std::vector<MonitorInfo> taken = selectMonitors(now);
        bool same = taken.size() == s.outputs.size();
        for (std::size_t i = 0; same && i < taken.size(); ++i) {
            same = taken[i].monitorId == s.outputs[i].monitor.monitorId &&
                   taken[i].bounds == s.outputs[i].monitor.bounds;
        }
        if (!same) {
            // An empty selection is reported as a missing monitor, any other difference as a
            // changed layout.
            throw AttemptEnded{taken.empty() ? kCaptureMonitorNotFound : kCaptureLayoutChanged};
        }
    }

    void capture(Session& s, Output& output) {
        xcb_connection_t* c = s.connection->get();
        const Rect& b = output.monitor.bounds;
        // The time stamp is taken before the request, so publish's latency includes the GetImage
        // round trip.
        const std::int64_t time = nanoseconds(clock_.now());
        auto frame = output.pool->acquire(static_cast<std::uint32_t>(b.width()),
                                          static_cast<std::uint32_t>(b.height()), 0, time, false);
        const auto& storage = static_cast<const ShmPixelBuffer&>(frame->storage());
        xcb_generic_error_t* rawError = nullptr;
        // Asks the server to write the monitor's rectangle, all planes, into this frame's segment
        // at offset 0; the casts follow the protocol's 16-bit coordinates and sizes. The call
        // blocks for the reply.
        x11::Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(
                c, s.root, static_cast<std::int16_t>(b.left), static_cast<std::int16_t>(b.top),
                static_cast<std::uint16_t>(b.width()), static_cast<std::uint16_t>(b.height()), ~0u,
                XCB_IMAGE_FORMAT_Z_PIXMAP, storage.segment(), 0),
            &rawError));
        x11::Reply<xcb_generic_error_t> error(rawError);
        if (!reply) {
            if (xcb_connection_has_error(c)) {
                throw AttemptEnded{kCaptureConnectionLost};
            }
            // BadMatch: the rectangle is no longer inside the screen.
            throw AttemptEnded{error && error->error_code == XCB_MATCH ? kCaptureLayoutChanged
                                                                       : kCaptureRequestFailed};
        }
        // The server must have written exactly the frame's byte count; any other row layout cannot
        // be published.
        if (reply->size != frame->byteSize()) {
            throw AttemptEnded{kCaptureUnsupportedFormat};
        }
        // The replaced frame goes back to the pool once no consumer holds it.
        output.latest = std::move(frame);
        output.dirty = false;
    }

    // Each pass: stop check, pacing, events, an idle wait, detaching, a layout check, damage
    // subtract, capture of dirty monitors, composition, publishing.
    void frameLoop(Session& s, const StopSignal& stop) {
        xcb_connection_t* c = s.connection->get();
        const int fd = xcb_get_file_descriptor(c);
        // Integer microseconds: 30 fps gives 33,333 µs.
        const auto interval = frameRate_ ? std::chrono::microseconds(1'000'000 / frameRate_)
                                         : std::chrono::microseconds(0);
        // Empty until the first publish, so the first picture is not delayed.
        std::optional<MonotonicClock::TimePoint> due;
        auto nextLayoutCheck = clock_.now() + kLayoutCheckInterval;
        bool damaged = false;
        for (;;) {
            if (stop.stopRequested()) {
                return;
            }
            // Pacing: sleep to the due time in whole milliseconds, rounded up,
            // until the clock reaches it.
            while (due && clock_.now() < *due) {
                stop.wait(-1, roundUpMs(*due - clock_.now()));
                if (stop.stopRequested()) {
                    return;
                }
            }
            bool layoutChanged = false;
            readEvents(s, damaged, layoutChanged);
            // While any monitor lacks a picture the loop skips the idle wait and captures at once.
            const bool allHavePictures = std::all_of(s.outputs.begin(), s.outputs.end(),
                                                     [](const Output& o) { return o.latest; });
            if (!damaged && allHavePictures) {
                // Returns when the X socket is readable, on a stop, or after 50 ms.
                stop.wait(fd, kEventWait);
                readEvents(s, damaged, layoutChanged);
            }
            // Runs every pass, so segments freed by consumers are detached within about one event
            // wait.
            detachReleasedSegments(s);
            // A RandR notification triggers the check at once; otherwise it runs once per
            // interval.
            if (layoutChanged || clock_.now() >= nextLayoutCheck) {
                checkLayout(s);
                nextLayoutCheck = clock_.now() + kLayoutCheckInterval;
            }
            if (damaged) {
                // Empties the damage region without a round trip. The server
                // handles it before the images requested below, so nothing
                // damaged until then is missed, and later damage notifies anew.
                xcb_damage_subtract(c, s.damage, XCB_NONE, XCB_NONE);
                damaged = false;
            }
            bool newPicture = false;
            for (Output& output : s.outputs) {
                if (output.dirty || !output.latest) {
                    capture(s, output);
                    newPicture = true;
                }
            }
            // Without a new picture nothing is published and the pacing due time stays as it was.
            if (!newPicture) {
                continue;
            }
            FramePtr picture;
            if (s.outputs.size() == 1) {
                // A single monitor's frame is published as is, with no copy.
                picture = s.outputs.front().latest;
            } else {
                std::vector<ComposeSource> sources;
                sources.reserve(s.outputs.size());
                for (const Output& output : s.outputs) {
                    sources.push_back({output.monitor.bounds, output.latest});
                }
                // Undamaged monitors contribute their previous pictures.
                picture = composeMonitors(sources, all_, *s.composePool);
                if (!picture) {
                    throw AttemptEnded{kCaptureTooLarge};
                }
            }
            publish(picture);
            if (frameRate_) {
                // Paced from the picture's time stamp: a stamp of 1,000,000,000 ns at 30 fps makes
                // the next pass due at 1,000,033,333,000 ns.
                due = MonotonicClock::TimePoint(std::chrono::nanoseconds(picture->timestamp())) +
                      interval;
            }
        }
    }

    void publish(FramePtr picture) {
        // Milliseconds from the time stamp to now: a picture stamped 5,000,000 ns ago reports 5.0.
        const double latency =
            static_cast<double>(nanoseconds(clock_.now()) - picture->timestamp()) / 1'000'000.0;
        std::lock_guard lock(mutex_);
        published_.latencyMs = latency;
        published_.frame = std::move(picture);
        ++published_.pictureCount;
    }

    const std::uint32_t frameRate_;
    const std::uint64_t selector_;
    const std::string display_;
    MonotonicClock& clock_;
    Rect all_;  // the union of the monitors (AllMonitors), capture thread only

    // Guards published_ only; the capture thread writes it and snapshot reads it.
    mutable std::mutex mutex_;
    CaptureSnapshot published_;

    std::jthread thread_;  // last: starts after everything above exists
};

// The capture thread is running when the constructor returns.
ScreenCapture::ScreenCapture(std::uint32_t frameRate, std::uint64_t selector,
                             CaptureOptions options)
    : worker_(std::make_unique<Worker>(frameRate, selector, std::move(options))) {}

// Defined here, where Worker is complete; destroying the worker stops and joins the thread.
ScreenCapture::~ScreenCapture() = default;

CaptureSnapshot ScreenCapture::snapshot() const {
    return worker_->snapshot();
}

}  // namespace tarvolin::remote
