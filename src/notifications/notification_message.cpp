/*
 * Builds the two forms in which a notification leaves the node: a JSON document for the webhook,
 * and a French subject and body for mail. Each function reads a finished NotificationMessage and
 * returns a new value, so nothing is shared between calls and they can run in any order. The kind
 * selects the subject's prefix and the body's opening sentence, while the JSON carries it
 * unchanged.
 */
#include "notifications/notification_message.hpp"

#include <cmath>

#include "support/clock.hpp"

namespace tunnel_client {

namespace {

// Line breaks and other control characters would let a value start a new mail header.
std::string one_line(std::string text) {
    // The unsigned cast keeps accented text intact: the UTF-8 bytes of "é" (0xC3 0xA9) would be
    // negative in a signed char and pass for control characters. Each byte is replaced one for
    // one, so CR LF becomes two spaces.
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = ' ';
        }
    }
    return text;
}

std::string subject_prefix(const std::string& kind) {
    if (kind == NOTIFICATION_REMINDER) {
        return "Rappel : ";
    }
    if (kind == NOTIFICATION_CLEARED) {
        return "Résolu : ";
    }
    if (kind == NOTIFICATION_TEST) {
        return "";
    }
    // NOTIFICATION_ALERT has no test of its own: it lands here, as does any unknown kind.
    return "Alerte : ";
}

}  // namespace

support::Json webhook_document(const NotificationMessage& message) {
    support::Json document = support::Json::object();
    document["type"] = message.kind;
    document["alerte"] = message.alert;
    document["niveau"] = message.level;
    document["titre"] = message.title;
    document["texte"] = message.text;
    document["que_faire"] = message.fix;
    // Rounding down drops the fraction, so 1700000000.9 is written as second 1700000000. An
    // unknown start gives an explicit null, which keeps the key in the document.
    document["depuis"] = message.since ? support::Json(support::utc_iso8601(std::floor(*message.since)))
                                       : support::Json(nullptr);
    document["noeud"] = message.node_name;
    document["version"] = message.version;
    return document;
}

std::string email_subject(const NotificationMessage& message) {
    // one_line runs on the joined text, so the node name and the title are both covered.
    return one_line("[Quarvix " + message.node_name + "] " + subject_prefix(message.kind) +
                    message.title);
}

std::string email_body(const NotificationMessage& message) {
    std::string body;
    if (message.kind == NOTIFICATION_CLEARED) {
        body += "Cette alerte est résolue : " + message.title + "\n\n";
    } else if (message.kind == NOTIFICATION_REMINDER) {
        body += "Cette alerte est toujours présente : " + message.title + "\n\n";
    } else {
        body += message.title + "\n\n";
    }
    if (!message.text.empty()) {
        body += message.text + "\n\n";
    }
    if (message.since) {
        body += "Depuis le " + support::local_timestamp(*message.since) + ".\n";
    }
    if (!message.fix.empty()) {
        body += "Que faire : " + message.fix + "\n";
    }
    body += "\nNœud : " + message.node_name + " (version " + message.version + ")\n";
    body += "Alerte : " + message.alert + "\n";
    body += "\nCe message vient du serveur de stockage Quarvix de ce nœud. Le tableau de bord "
            "(http://127.0.0.1:5040/ sur la machine) en dit plus.\n";
    return body;
}

}  // namespace tunnel_client
