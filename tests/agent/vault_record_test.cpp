// The agent's vault opening and the node's record of where its vault lives: a vault made by
// the first store is recorded, with its id, before that store can be confirmed, so that a
// restart at any later moment knows it. No pass of the loop runs here: nothing else would
// write the record.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "common/file_bytes.hpp"
#include "common/portable.hpp"
#include "node_state/settings.hpp"
#include "node_state/state_store.hpp"
#include "storage/vault_location.hpp"
#include "support/crypto.hpp"
#include "vault/vault_identity.hpp"

namespace tunnel_client {
namespace {

namespace fs = std::filesystem;

TEST(AgentVaultRecord, TheFirstStoreRecordsTheNewVaultBeforeAnythingIsConfirmed) {
    test_support::TemporaryFolder folder("qvix-agent-vault-record-");
    Settings values;
    install_settings(values);
    initialise_state_stores(values, (folder / "install").string());
    TunnelClient::Options options;
    options.now = [] { return 1'800'000'000.0; };
    TunnelClient client(options);
    client.vault_key_b64.set(support::crypto::base64_encode(support::crypto::random_bytes(32)));

    const fs::path record_file = folder / "state" / "vault-location.json";
    storage_roots::node_vault_locations().use_file(record_file);
    fs::create_directory(folder / "disque");
    const fs::path root = folder / "disque" / "stockage";
    const Json config = {{"storage_directory", root.string()}};

    // What a store does first: open the vault, made there since the root holds none yet.
    client._vault(config, true);
    const std::optional<std::string> id = vault::read_vault_id(root / ".qvix-vault");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(test_support::read_bytes(record_file),
              storage_roots::vault_location_text({root, *id}));

    // A read opens it as it is and leaves the record alone.
    client._vault(config);
    EXPECT_EQ(storage_roots::node_vault_locations().recorded(),
              (storage_roots::VaultLocation{root, *id}));
}

}  // namespace
}  // namespace tunnel_client
