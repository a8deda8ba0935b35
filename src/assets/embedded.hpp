// The tables packed from ui/ at build time (target talvoran_assets_embedded).
#pragma once

#include "assets/asset_provider.hpp"

namespace assets {

EmbeddedTables embedded_tables();

// The provider over the program's own web files, as start-up hands it to the context thread.
inline AssetProvider embedded_asset_provider() {
    return AssetProvider(embedded_tables());
}

} // namespace assets
