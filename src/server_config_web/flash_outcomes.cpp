#include "server_config_web/flash_outcomes.hpp"

#include <utility>

#include "support/crypto.hpp"

namespace server_config_web {

namespace {

// A platform's message can be of any length; what the ring keeps is not.
std::string bounded_message(std::string text) {
    if (text.size() <= FlashOutcomes::MAX_MESSAGE_BYTES) {
        return text;
    }
    std::size_t end = FlashOutcomes::MAX_MESSAGE_BYTES;
    // Never split a UTF-8 sequence: step back over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text + "…";
}

}  // namespace

std::string FlashOutcomes::remember(Flash flash, Clock::time_point now) {
    flash.message = bounded_message(std::move(flash.message));
    std::string token = support::crypto::random_hex(TOKEN_LENGTH / 2);
    std::lock_guard<std::mutex> guard(lock_);
    ring_[next_] = Kept{token, std::move(flash), now};
    next_ = (next_ + 1) % CAPACITY;
    return token;
}

std::optional<Flash> FlashOutcomes::recall(std::string_view token, Clock::time_point now) const {
    if (token.size() != TOKEN_LENGTH) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (const Kept& kept : ring_) {
        if (!kept.token.empty() && kept.token == token) {
            // A clock that went back counts as expired too: nothing is shown on a doubt.
            if (now < kept.kept_at || now - kept.kept_at >= SHOWN_FOR) {
                return std::nullopt;
            }
            return kept.flash;
        }
    }
    return std::nullopt;
}

FlashOutcomes& dashboard_flash_outcomes() {
    static FlashOutcomes outcomes;
    return outcomes;
}

}  // namespace server_config_web
