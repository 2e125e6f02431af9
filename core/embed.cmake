# Data files compiled into the core library, each as a `std::string_view` in a generated header.
quillmore_embed(vossaline_core ${CMAKE_CURRENT_SOURCE_DIR}/usage/prices.json usage_prices)
quillmore_embed(vossaline_core ${CMAKE_CURRENT_SOURCE_DIR}/mulvo/agy.toml mulvo_agy_manifest)
