// The outcomes of the dashboard's recent actions, kept on the node's side so that the alert
// above the tabs only ever shows what the node itself said.
//
// An action's outcome (its message and alert level) is remembered under a random token, and
// the redirect that follows the POST carries only that token ("/?flash={token}&tab=..."). The
// page shows the outcome whose token its address names, for SHOWN_FOR after the action; an
// unknown or expired token shows nothing. A text that another page puts in the dashboard's
// address (a forged "?ok=...&level=danger", say) therefore never reaches the banner.
//
// Small and bounded: a fixed ring of CAPACITY outcomes, each message cut at MAX_MESSAGE_BYTES
// (on a character boundary, marked with "…"); a new outcome takes the place of the oldest.
// Tokens are 128 bits from the secure random source, as 32 lower-case hexadecimal characters.
//
// Thread-safety: remember and recall may be called from any number of threads (the dashboard's
// workers); the ring is guarded by a lock of its own, never held across anything but a copy.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace server_config_web {

// What the banner shows: the node's message and its alert level.
struct Flash {
    std::string message;
    std::string level;  // "success", "warning" or "danger"

    bool operator==(const Flash&) const = default;
};

class FlashOutcomes {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t CAPACITY = 32;
    static constexpr std::chrono::minutes SHOWN_FOR{5};
    static constexpr std::size_t MAX_MESSAGE_BYTES = 2000;
    static constexpr std::size_t TOKEN_LENGTH = 32;

    // Keeps `flash` (its message bounded) as the newest outcome and returns its token.
    std::string remember(Flash flash, Clock::time_point now);

    // The outcome kept under `token`, while it is less than SHOWN_FOR old; nothing for a token
    // that was never given, was pushed out of the ring, or has expired.
    std::optional<Flash> recall(std::string_view token, Clock::time_point now) const;

  private:
    struct Kept {
        std::string token;  // empty: a slot not used yet
        Flash flash;
        Clock::time_point kept_at;
    };

    mutable std::mutex lock_;
    std::array<Kept, CAPACITY> ring_;
    std::size_t next_ = 0;
};

// The dashboard's one store of outcomes, shared by its request threads.
FlashOutcomes& dashboard_flash_outcomes();

}  // namespace server_config_web
