// The text formats of the dashboard page: money, sizes and the lifecycle status as the owner
// reads them. Values come from the snapshot and the configuration as JSON values of any type
// (the platform may send any), so every function accepts whatever it is given and never
// throws on an odd value.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "support/json_values.hpp"

namespace server_config_web {

using support::Json;

// A centime value as euros with exactly two decimals and "." as separator: 250 -> "2.50 €".
// An empty or unreadable value counts as 0.
std::string euro_amount(const Json* centimes);

// A centime value with exactly four decimals: 0.5 -> "0.5000 ct". Empty or unreadable: 0.
std::string centime_amount(const Json* centimes);

// A size in GiB as the snapshot holds it: integers plainly ("100"), decimals in their shortest
// form with at least one decimal ("100.0", "465.76"), followed by " Go".
std::string gigabytes(const Json* value);

// What the vault holds against the storage limit, as the storage card says it: "Coffre : 1.2 Go
// sur 5 Go autorisés", the held bytes in GiB rounded to two decimals as the snapshot rounds its
// sizes, the limit as gigabytes() writes it. Empty when the limit is not a number.
std::string vault_holding(std::uint64_t held_bytes, const Json* limit_gb);

// The vault's object files that no blob names, as the storage card says it when there are
// any: "Objets orphelins : 3 (28,3 Mo) — fichiers du coffre qu'aucun blob ne nomme ; rien
// n'est supprimé sans vous." The bytes in decimal units (octets, ko, Mo, Go) with one decimal
// and a decimal comma. Empty when there are none.
std::string vault_orphans(std::uint64_t objects, std::uint64_t bytes);

// A lifecycle status for display: every "_" becomes a space, then each word gets an upper-case
// first letter and the rest in lower case ("retrait_demande" -> "Retrait Demande"). Only ASCII
// letters change case; other characters are kept as they are.
std::string status_title(const std::string& status);

// An http or https address (scheme compared without regard to case). Other schemes, such as
// javascript: or data:, are never made into a link.
bool is_web_address(const std::string& address);

}  // namespace server_config_web
