// The application's compiled-in configuration and the context the shell receives before any
// window exists: configuration, embedded front end, default window icon, package information and
// the window permissions.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/host/assets.h"
#include "desktop/host/permissions.h"

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Quillmore";
  bool create = true;
  int width = 1280, height = 800;
  int min_width = 760, min_height = 480;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool title_bar_overlay = true;  // the page extends under a transparent title bar
  bool hidden_title = true;
  bool transparent = true;
  bool shadow = true;
  bool visible = true, focus = true, focusable = true;
  bool drag_drop = true;              // files dropped reach the front end as shell events
  bool background_throttling = false; // the page keeps full rate while hidden
  bool accept_first_mouse = false;
  bool zoom_hotkeys = false;
};

struct ApplicationConfig {
  std::string product_name = "Quillmore";
  std::string version = "0.2.1";
  std::string identifier = "dev.oru.tamberly";
  std::vector<WindowSettings> windows;
  std::string csp;
  std::string dev_url = "http://localhost:5173/";  // never loaded by this program
  std::string frontend_dist = "../dist";
  std::vector<std::string> icons;
  std::string updater_json;  // the "updater" plug-in entry: {"endpoints":[…],"pubkey":"…"}
};

struct PackageInfo {
  std::string name = "Quillmore";
  int major = 0, minor = 2, patch = 1;
  std::string authors, description;
  std::string crate_name = "tamberly";
  std::string version() const;  // "0.2.1"
};

struct ApplicationContext {
  ApplicationConfig config;
  AssetTable assets;
  const std::array<std::uint8_t, 32 * 32 * 4>* default_icon = nullptr;  // RGBA
  PackageInfo package;
  std::unique_ptr<PermissionAuthority> permissions;
};

ApplicationConfig application_config();
ApplicationContext build_context(AssetTable table);
