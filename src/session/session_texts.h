// The texts the session controller shows, word for word. Turkish texts reach
// the user; the English ones only the diagnostic output.
#pragma once

#include <string_view>

namespace tarvolin::remote::session::texts {

// Relay line
inline constexpr std::string_view kRelayPreparing = "Relay bağlantısı hazırlanıyor…";
// Shown on the relay line while the TLS connection is being set up, after kRelayPreparing.
inline constexpr std::string_view kRelayConnecting = "Relay TLS bağlantısı kuruluyor…";
// Ends in a spaced separator, so text appended after it reads as a second field on the same line.
inline constexpr std::string_view kRelayConnectedPrefix = "Relay bağlı (TLS)  ·  ";
inline constexpr std::string_view kRelayClosed = "Relay bağlantısı kapalı";

// Common status texts
inline constexpr std::string_view kRelayLost =
    "Relay bağlantısı kesildi veya TLS doğrulaması başarısız oldu.";
// A common status for a send that fails because the write queue is full or the relay connection
// has closed.
inline constexpr std::string_view kQueueFull =
    "Bağlantı yazma kuyruğu doldu veya Relay bağlantısı kapandı.";
inline constexpr std::string_view kApplicationError =
    "Oturum bir uygulama hatası nedeniyle kapandı.";
inline constexpr std::string_view kPreviewError = "Önizleme bir uygulama hatası nedeniyle kapandı.";
// viewerTick ends the session with this text when the decode pipeline's stats report an error; the
// error text itself goes only to the debug log.
inline constexpr std::string_view kMediaError = "Görüntü katmanı hatası nedeniyle oturum kapatıldı.";
// viewerVideo ends the session with this text when ViewerMedia::enqueueVideo refuses a message.
inline constexpr std::string_view kVideoQueueFull = "Görüntü kuyruğu sınırına ulaşıldı.";
// A common status for a file-transfer queue that refuses a message.
inline constexpr std::string_view kTransferQueueFull = "Dosya transferi kuyruğu dolu.";
inline constexpr std::string_view kWindowClosed = "Pencere kapatıldı.";
inline constexpr std::string_view kSessionEnded = "Oturum sonlandırıldı.";
inline constexpr std::string_view kFilesReadyOnClipboard =
    "Doğrulanan dosyalar hazır. Dosya yöneticisinde Yapıştır'ı kullanabilirsiniz.";
inline constexpr std::string_view kFilesInFolder =
    "Dosyalar seçilen klasöre alındı. Yerel pano korunuyor.";

// Host
inline constexpr std::string_view kHostWaitingApproval = "Yerel onay bekleniyor.";
inline constexpr std::string_view kIdentityUnavailable =
    "Cihaz kimliği açılamadı. Mevcut kayıt değiştirilmedi.";
inline constexpr std::string_view kIdentityNotVerified = "Relay cihaz kimliğini doğrulamadı.";
inline constexpr std::string_view kDeviceInUse =
    "Cihaz numarası başka bir bağlantıda kullanımda. Diğer Host'u kapatıp yeniden deneyin.";
inline constexpr std::string_view kSessionStateUnverified = "Oturum durumu doğrulanamadı.";
inline constexpr std::string_view kCodeExpired = "Oturum kodunun süresi doldu. Yeni kod oluşturun.";
inline constexpr std::string_view kClipboardWriteFailed = "Değer panoya yazılamadı.";
inline constexpr std::string_view kDesktopUnavailable =
    "Etkin kullanıcı masaüstü kullanılamıyor. Yeni yerel onay gerekiyor.";
inline constexpr std::string_view kDesktopUnverified =
    "Etkin kullanıcı masaüstü doğrulanamadı. Yeni yerel onay gerekiyor.";
// kWaitingPrefix and kWaitingSuffix surround a value placed between them; the prefix ends with a
// space and the suffix begins with one, so the joined text needs no extra spacing.
inline constexpr std::string_view kWaitingPrefix = "Destek talebi bekleniyor. Kod ";
inline constexpr std::string_view kWaitingSuffix = " saniye geçerlidir.";
inline constexpr std::string_view kApprovalWaiting = "Onay bekleniyor.";
inline constexpr std::string_view kApprovalSent = "Onay gönderildi…";
inline constexpr std::string_view kRejectionSent = "Ret gönderildi…";
inline constexpr std::string_view kSharingControlOn = "Ekran paylaşılıyor. Uzak kontrol açık.";
inline constexpr std::string_view kSharingControlOff = "Ekran paylaşılıyor. Uzak kontrol kapalı.";
inline constexpr std::string_view kHostPaused =
    "Oturum açık. Viewer arka planda görüntü duraklatıldı.";
inline constexpr std::string_view kEndedByHotkey = "Oturum yerel kısayolla sonlandırıldı.";
inline constexpr std::string_view kEndedByMinimize =
    "Host penceresi küçültüldüğü için oturum kapatıldı.";
inline constexpr std::string_view kLocalSessionChanged =
    "Yerel oturum değişti. Yeniden onay gerekiyor.";
inline constexpr std::string_view kLoggingOff = "Oturum kapatılıyor.";
inline constexpr std::string_view kEndedFromTray = "Oturum sistem tepsisinden sonlandırıldı.";

// The window-title variants all begin with this base title, and the sharing and paused titles add
// a spaced separator and a state after it.
inline constexpr std::string_view kHostTitle = "Tarvolin.Remote Host";
inline constexpr std::string_view kHostTitleSharing = "Tarvolin.Remote Host  ·  Ekran paylaşılıyor";
inline constexpr std::string_view kHostTitlePaused = "Tarvolin.Remote Host  ·  Görüntü duraklatıldı";
inline constexpr std::string_view kRequester = "Bağlanmak isteyen";
inline constexpr std::string_view kRequesterDeclared = "Bağlanmak isteyen · Viewer beyanı";
inline constexpr std::string_view kNoName = "Viewer kullanıcısı · Ad bilgisi mevcut değil";
inline constexpr std::string_view kRoleInstalled = "Installed Host";
inline constexpr std::string_view kRolePortable = "Portable Host";
inline constexpr std::string_view kRoleApproval = "Bağlantı onayı";
inline constexpr std::string_view kRoleViewer = "Destek Merkezi";

// Viewer
inline constexpr std::string_view kViewerStart =
    "Bağlanmak için cihaz numarası ile oturum kodunu girin.";
// fillFromDirectory shows this after it fills the device number and clears the session code box.
inline constexpr std::string_view kDirectoryFilled =
    "Bu bağlantı için Host üzerinde gösterilen geçerli oturum kodunu girin.";
// viewerConnect shows this when the device number, with its spaces removed, is not 9 digits or is
// below kMinDeviceNumber, or when the session code is not exactly 8 digits.
inline constexpr std::string_view kInvalidNumberOrCode =
    "9 haneli cihaz numarası ve 8 haneli oturum kodunu girin.";
// viewerConnect shows this for a non-empty trimmed name that fails isValidOperatorName, and moves
// the focus to the name box.
inline constexpr std::string_view kInvalidOperatorName =
    "Destek personeli adı en fazla 40 karakter olabilir. Geçerli bir ad girin.";
// rememberOperatorName shows this when HistoryStore::rememberOperatorName throws; the request
// still goes ahead.
inline constexpr std::string_view kOperatorNameNotSaved =
    "Destek personeli adı bu bilgisayarda kaydedilemedi.";
// viewerSendRequest shows kRequestSent normally, and kRequestSentWithoutName when it cuts the
// request back to its fixed size because the mailbox reports no named-request support.
inline constexpr std::string_view kRequestSent = "Bağlantı talebi gönderildi…";
inline constexpr std::string_view kRequestSentWithoutName =
    "İstek gönderildi. Relay personel adı paylaşımını desteklemiyor.";
inline constexpr std::string_view kWaitingForHost = "Host kullanıcısının onayı bekleniyor…";
// viewerStartDecode shows kFirstPicture each time a new decode pipeline starts;
// viewerSendViewState shows kNewStream or kViewerPaused depending on the view's visibility.
inline constexpr std::string_view kFirstPicture = "Oturum açık. İlk uzak görüntü bekleniyor…";
inline constexpr std::string_view kNewStream = "Oturum açık. Yeni görüntü akışı bekleniyor…";
inline constexpr std::string_view kViewerPaused = "Oturum açık. Arka planda görüntü duraklatıldı.";
// viewerMonitorList shows this when the accepted list has no entries, and it starts no decoding in
// that case.
inline constexpr std::string_view kNoMonitors = "Host üzerinde bağlı monitör bulunamadı.";
// viewerSelectMonitor shows this only for a monitor the user chose, until the matching MonitorList
// arrives.
inline constexpr std::string_view kSwitchingMonitor = "Monitör değiştiriliyor…";
inline constexpr std::string_view kNewTab = "Yeni bağlantı";

// Diagnostic (English)
inline constexpr std::string_view kRejectedInState = "Relay message rejected in current role or state";
inline constexpr std::string_view kRejectedInRole = "Relay active packet rejected in current role";
inline constexpr std::string_view kActiveWithoutApproval =
    "Relay active notification arrived without local approval";
inline constexpr std::string_view kGrantMismatch = "Relay control grant does not match local approval";

}  // namespace tarvolin::remote::session::texts
