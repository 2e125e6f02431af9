# Data files compiled into the core library, each reachable as a `std::string_view`.
quillmore_embed(vossaline_core ${CMAKE_CURRENT_SOURCE_DIR}/mulvo/agy.toml mulvo_agy_manifest)
