/*
 * Tells the owner of alerts through the configured channels, from one worker thread. observe()
 * replaces the current alerts and wakes the worker; step() then plans under lock_, sends with that
 * lock released, and takes it again to enter the results in the record, which is saved when there
 * is a record file. lock_ guards the alerts, the record and the wake and run flags, while
 * step_lock_ keeps two rounds from overlapping. send_test() goes past the planning and writes into
 * the same record from its caller's thread. start() launches the worker and stop() joins it.
 */
#include "notifications/notification_dispatcher.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "node_state/journal.hpp"

namespace tunnel_client {

namespace {

// The worker runs a round at least this long after the last one even if nothing was observed,
// because reminders and retries fall due by the clock alone.
constexpr std::chrono::seconds kLongestSleep{30};

// The result of one send, held aside while lock_ is free and entered in the record once it is
// taken again.
struct Outcome {
    DueNotification due;
    std::string title;
    bool ok = false;
    std::string error;
};

const char* kind_words(const std::string& kind) {
    if (kind == NOTIFICATION_REMINDER) {
        return "rappel";
    }
    if (kind == NOTIFICATION_CLEARED) {
        return "fin d'alerte";
    }
    if (kind == NOTIFICATION_TEST) {
        return "test";
    }
    // Any other kind is worded as a plain alert.
    return "alerte";
}

}  // namespace

NotificationDispatcher::NotificationDispatcher(
    std::vector<std::unique_ptr<NotificationChannel>> channels, std::filesystem::path record_file,
    NotificationTiming timing, Clock clock, Identity identity)
    : channels_(std::move(channels)),
      record_file_(std::move(record_file)),
      timing_(timing),
      clock_(std::move(clock)),
      identity_(std::move(identity)) {
    // An empty path means memory only: nothing is swept or loaded, and save_locked() returns at
    // once.
    if (!record_file_.empty()) {
        sweep_notification_record_leftovers(record_file_);
        try {
            record_ = load_notification_record(record_file_);
        } catch (const std::exception& error) {
            // record_ stays empty and the node goes on. What had been told is then forgotten, so
            // an alert still standing may be told a second time.
            append_log(std::string("Registre des notifications illisible, repris à zéro : ") +
                           error.what(),
                       "WARNING", "SYSTEM");
        }
    }
}

// The worker uses this object's members, and destroying a std::thread that is still joinable ends
// the process.
NotificationDispatcher::~NotificationDispatcher() { stop(); }

void NotificationDispatcher::observe(std::vector<OwnerAlert> alerts) {
    {
        // wake_ changes under the lock the worker waits with, so the wake-up cannot slip between
        // its test and its sleep. An empty list is an observation too: it says that no alert
        // stands, which differs from nothing observed yet.
        std::lock_guard<std::mutex> guard(lock_);
        alerts_ = std::move(alerts);
        wake_ = true;
    }
    wakeup_.notify_all();
}

std::string NotificationDispatcher::scrubbed(std::string text) const {
    for (const auto& channel : channels_) {
        for (const auto& secret : channel->secrets()) {
            // A channel may report an empty secret, as e-mail does without a login. find("")
            // matches at once wherever it starts, so the loop below would not end.
            if (secret.empty()) {
                continue;
            }
            for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
                text.replace(at, secret.size(), "***");
            }
        }
    }
    return text;
}

NotificationMessage NotificationDispatcher::message_for(const DueNotification& due,
                                                        const std::vector<OwnerAlert>& alerts,
                                                        const NotificationRecord& record,
                                                        const NodeIdentity& identity) const {
    // Called with lock_ held, on the record the planner has just updated; the at() calls here rely
    // on the entries it keeps and throw when one is missing.
    NotificationMessage message;
    message.kind = due.kind;
    message.alert = due.alert;
    message.node_name = identity.name;
    message.version = identity.version;
    for (const auto& alert : alerts) {
        if (alert.id == due.alert && due.kind != NOTIFICATION_CLEARED) {
            message.level = alert.level;
            message.title = alert.title;
            message.text = alert.detail;
            message.fix = alert.action;
            // An alert that does not carry its own start time gets the moment the record first saw
            // it.
            message.since = alert.since ? alert.since : std::optional<double>(record.seen_since.at(alert.id));
            return message;
        }
    }
    // A clearing: the alert itself is gone, its title was kept when it was told.
    const auto& told = record.channels.at(due.channel).told.at(due.alert);
    message.level = "info";
    message.title = told.title;
    message.text = "La cause de cette alerte a disparu ; le nœud n'a plus rien à signaler à ce sujet.";
    if (auto gone = record.gone_since.find(due.alert); gone != record.gone_since.end()) {
        message.since = gone->second;
    }
    return message;
}

void NotificationDispatcher::step() {
    // Held for the whole round, sends included, so that two callers cannot plan and send the same
    // notification twice.
    std::lock_guard<std::mutex> round(step_lock_);
    const double now = clock_();
    std::vector<OwnerAlert> alerts;
    std::vector<DueNotification> due;
    std::vector<NotificationMessage> messages;
    // Fetched before lock_ is taken, so the callback is free to take locks of its own.
    const NodeIdentity identity = identity_ ? identity_() : NodeIdentity{};
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Before the first observation nothing is known. Planning on an empty list instead would
        // make alerts told before a restart look cleared.
        if (!alerts_) {
            return;
        }
        alerts = *alerts_;
        std::vector<std::string> keys;
        for (const auto& channel : channels_) {
            keys.push_back(channel->key());
        }
        // The planner changes record_ even when nothing is due; comparing with this copy avoids a
        // save on rounds that changed nothing.
        const NotificationRecord before = record_;
        due = plan_notifications(record_, alerts, keys, timing_, now);
        for (const auto& item : due) {
            // Built now, while the record still matches the plan; messages[i] belongs to due[i].
            messages.push_back(message_for(item, alerts, record_, identity));
        }
        if (due.empty()) {
            if (!(record_ == before)) {
                save_locked();
            }
            return;
        }
    }

    // Sent with no lock held; a channel that fails sends nothing more in this round.
    std::vector<Outcome> outcomes;
    std::vector<std::string> failed_channels;
    for (std::size_t i = 0; i < due.size(); ++i) {
        const auto& item = due[i];
        if (std::find(failed_channels.begin(), failed_channels.end(), item.channel) !=
            failed_channels.end()) {
            // No outcome is made for a skipped item, so it is not marked as told. With webhook A,
            // webhook B and email A due and the webhook failing on A, B is skipped and email A
            // still goes out. The webhook's failures rise by 1, not 2, so the pause grows per
            // round and not per alert.
            continue;
        }
        Outcome outcome{item, messages[i].title, false, ""};
        for (const auto& channel : channels_) {
            if (channel->key() != item.channel) {
                continue;
            }
            try {
                channel->send(messages[i]);
                outcome.ok = true;
            } catch (const std::exception& error) {
                // Scrubbed before it is stored, since this text reaches the record, the journal
                // and the status.
                outcome.error = scrubbed(error.what());
                failed_channels.push_back(item.channel);
            }
        }
        outcomes.push_back(std::move(outcome));
    }

    std::lock_guard<std::mutex> guard(lock_);
    // Read again after the sends: a pause counted from the start of the round would be shortened
    // by however long they took.
    const double done = clock_();
    for (const auto& outcome : outcomes) {
        ChannelRecord& channel = record_.channels[outcome.due.channel];
        channel.last = LastSending{done, outcome.due.kind, outcome.due.alert, outcome.ok,
                                   outcome.error};
        if (outcome.ok) {
            channel.failures = 0;
            channel.retry_at = 0.0;
            if (outcome.due.kind == NOTIFICATION_CLEARED) {
                // Erased only after the clearing went out. While it fails, the title stays, and
                // message_for() can build the message again.
                channel.told.erase(outcome.due.alert);
            } else {
                // A reminder overwrites the time of the earlier telling, so the entry holds the
                // latest one.
                channel.told[outcome.due.alert] = ToldAlert{done, outcome.title};
            }
            // Runs with lock_ held, and the journal is guarded by STATE_LOCK: lock_ comes first,
            // so observe() or status() must not be called while holding STATE_LOCK.
            append_log(fmt::format("Notification envoyée par {} : {} « {} ».", outcome.due.channel,
                                   kind_words(outcome.due.kind), outcome.due.alert),
                       "INFO", "SYSTEM");
        } else {
            channel.failures += 1;
            const double pause = retry_delay(channel.failures, timing_);
            channel.retry_at = done + pause;
            append_log(fmt::format("Notification en échec par {} ({} « {} ») : {}. Nouvel essai "
                                   "dans {} s.",
                                   outcome.due.channel, kind_words(outcome.due.kind),
                                   outcome.due.alert, outcome.error, std::lround(pause)),
                       "WARNING", "SYSTEM");
        }
    }
    // Alerts no channel tells of any more need no clearing memory.
    std::erase_if(record_.gone_since, [this](const auto& entry) {
        // One channel that still has to send the clearing is enough to keep the time, which
        // message_for() puts into that message.
        for (const auto& [key, channel] : record_.channels) {
            if (channel.told.contains(entry.first)) {
                return false;
            }
        }
        return true;
    });
    save_locked();
}

// The caller must hold lock_. A failed save does not reach the caller: the record in memory stays
// valid and is written at a later save.
void NotificationDispatcher::save_locked() {
    if (record_file_.empty()) {
        return;
    }
    try {
        save_notification_record(record_file_, record_);
        // Forgotten on success, so that the same failure is journalled again if it comes back.
        save_failure_.clear();
    } catch (const std::exception& error) {
        // Once per distinct failure: the worker tries again at every round.
        if (save_failure_ != error.what()) {
            save_failure_ = error.what();
            append_log(std::string("Registre des notifications non enregistré : ") + error.what(),
                       "WARNING", "SYSTEM");
        }
    }
}

std::vector<ChannelStatus> NotificationDispatcher::status() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<ChannelStatus> out;
    for (const auto& channel : channels_) {
        ChannelStatus status{channel->key(), channel->description(), std::nullopt, false};
        // A channel without a record has not sent anything yet; it is shown with no last sending
        // and as not failing.
        if (auto record = record_.channels.find(channel->key()); record != record_.channels.end()) {
            status.last = record->second.last;
            status.failing = record->second.last && !record->second.last->ok;
        }
        out.push_back(std::move(status));
    }
    return out;
}

TestOutcome NotificationDispatcher::send_test() {
    const NodeIdentity identity = identity_ ? identity_() : NodeIdentity{};
    NotificationMessage message;
    message.kind = NOTIFICATION_TEST;
    message.alert = "test";
    message.level = "info";
    message.title = "Notification de test";
    message.text = "Ce message de test confirme que le nœud sait vous joindre par ce canal.";
    message.node_name = identity.name;
    message.version = identity.version;
    message.since = clock_();

    std::vector<std::string> sent;
    std::vector<std::string> failed;
    for (const auto& channel : channels_) {
        // Tests go out whatever retry_at says. A failed one shows in the status but leaves
        // failures and retry_at alone, so it does not delay real alerts.
        LastSending last{0.0, NOTIFICATION_TEST, "test", false, ""};
        try {
            channel->send(message);
            last.ok = true;
            sent.push_back(channel->key());
        } catch (const std::exception& error) {
            last.error = scrubbed(error.what());
            failed.push_back(channel->key() + " : " + last.error);
        }
        // Taken after the send and released at the end of each turn, so a slow channel does not
        // hold up observe() or status().
        std::lock_guard<std::mutex> guard(lock_);
        last.at = clock_();
        ChannelRecord& record = record_.channels[channel->key()];
        record.last = last;
        if (last.ok) {
            // A channel that works again is tried at once for what it still owes.
            record.failures = 0;
            record.retry_at = 0.0;
        }
        save_locked();
    }
    // Must come before the test of failed, which is empty here too and would report a success.
    if (channels_.empty()) {
        return {false, "Aucun canal de notification n'est configuré."};
    }
    if (failed.empty()) {
        append_log("Notification de test envoyée.", "INFO", "SYSTEM");
        return {true, "Notification de test envoyée (" + fmt::format("{}", fmt::join(sent, ", ")) + ")."};
    }
    // One failing channel makes the whole test a failure, even if another delivered; the text
    // names the failing ones.
    const std::string text =
        "Notification de test en échec : " + fmt::format("{}", fmt::join(failed, " ; "));
    append_log(text, "WARNING", "SYSTEM");
    return {false, text};
}

void NotificationDispatcher::start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_ || channels_.empty()) {
        return;
    }
    running_ = true;
    // The worker's first act is to take lock_, so it waits until this function has returned and
    // thread_ is set.
    thread_ = std::thread([this] { worker(); });
}

void NotificationDispatcher::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
    }
    wakeup_.notify_all();
    // Joined without lock_, which the worker needs to leave its wait or finish its round; holding
    // it here would deadlock. The test lets the destructor call this again after an explicit stop.
    if (thread_.joinable()) {
        thread_.join();
    }
}

void NotificationDispatcher::worker() {
    std::unique_lock<std::mutex> guard(lock_);
    while (running_) {
        wakeup_.wait_for(guard, kLongestSleep, [this] { return wake_ || !running_; });
        // Cleared before the round, not after: an observe() that arrives during step() sets it
        // again, and the next wait returns at once.
        wake_ = false;
        if (!running_) {
            break;
        }
        // step() takes lock_ itself, and a std::mutex cannot be locked twice by the same thread.
        guard.unlock();
        try {
            step();
        } catch (const std::exception& error) {
            // An exception leaving a thread's function would end the process; here it costs one
            // round, and the next one plans afresh.
            append_log(std::string("Erreur des notifications : ") + error.what(), "WARNING",
                       "SYSTEM");
        }
        guard.lock();
    }
}

}  // namespace tunnel_client
