// The state of every control of a session window, computed by the session
// controller after each change. A view (Qt widgets, later) renders it and
// sends commands back; it holds no logic of its own. Plain value; owned by
// the SessionContext and read on the user-interface thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvolin::remote::session {

// Control ids of the session window.
enum ControlId : int {
    kReconnectButton = 200,
    kDeviceNumberBox = 201,
    kSessionCodeBox = 202,
    kCopyDeviceButton = 203,
    kCopyCodeButton = 204,
    kRenewButton = 205,
    kConnectButton = 206,
    kAcceptButton = 207,
    kRejectButton = 208,
    kAllowControlBox = 209,
    kEndButton = 210,
    kClipboardToggle = 211,
    kQualityBox = 212,
    kActualSizeButton = 213,
    kFullScreenButton = 214,
    kUnicodeTextBox = 215,
    kStatusLine = 216,
    kRelayLine = 217,
    kStatisticsLine = 218,
    kMonitorBox = 219,
    kSendFilesButton = 220,
    kAcceptTransferButton = 221,
    kCancelTransferButton = 222,
    kTransferLine = 223,
    kRequesterCaption = 224,
    kRequesterName = 225,
    kPermissionsCaption = 226,
    kScreenSharingLine = 227,
    kClipboardNote = 228,
    kOperatorNameBox = 229,
    kAllowClipboardBox = 230,
};
inline constexpr int kFirstControl = 200;
inline constexpr int kLastControl = 230;

struct ControlState {
    std::string text;
    bool enabled = true;
    bool shown = true;
    bool checked = false;
    friend bool operator==(const ControlState&, const ControlState&) = default;
};

enum class StatusDot { Idle, Registered, Active };

struct ControlModel {
    std::array<ControlState, kLastControl - kFirstControl + 1> controls{};
    ControlState& at(int id) { return controls.at(static_cast<std::size_t>(id - kFirstControl)); }
    const ControlState& at(int id) const {
        return controls.at(static_cast<std::size_t>(id - kFirstControl));
    }

    std::string windowTitle;  // Host window title
    std::string roleLabel;    // header role label
    std::string tabTitle;     // Viewer tab title
    std::string trayTip;      // installed Host tray tool tip (empty: no tray icon)
    bool approvalPanelShown = false;
    bool topMost = false;
    bool hotkeyRegistered = false;
    StatusDot dot = StatusDot::Idle;
    std::vector<std::string> monitorItems;  // Viewer monitor box
    int monitorIndex = -1;
    int qualityIndex = 1;  // "Dengeli"
    int focusRequest = 0;  // control that should take the keyboard focus, 0 = none

    // Notifications a window system turns into actions; counted so that a view
    // (or a test) sees each one.
    int shellNotifications = 0;  // tab title and buttons changed (Viewer)
    int trayRefreshes = 0;       // tray icon re-read (installed Host)
    int flashRequests = 0;       // flash the window three times and restore it (Host)
    int repaints = 0;            // the remote view must repaint (Viewer)
};

}  // namespace tarvolin::remote::session
