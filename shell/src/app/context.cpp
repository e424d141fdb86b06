/*
 * Builds the application's Context from its build-time constants: the configuration fields are
 * copied or moved in, the version text becomes package information, and the permission data is
 * chosen. A version that parse_semver rejects is the only failure, and it is returned as an error
 * message instead of a Context.
 */
#include <shell/shell.hpp>

#include <utility>

namespace shell {

std::expected<Context, std::string> make_context(ContextConstants c) {
  Context ctx;
  // Copied, not moved: product_name is moved into the package information further down, and moving
  // it here would leave that name empty.
  ctx.config.product_name = c.product_name;
  ctx.config.version = c.version;
  ctx.config.identifier = std::move(c.identifier);
  ctx.config.app.windows = std::move(c.windows);
  ctx.config.app.with_global_api = c.with_global_api;
  ctx.config.build.dev_url = std::move(c.dev_url);
  ctx.config.build.frontend_dist = std::move(c.frontend_dist);
  ctx.config.bundle.icons = std::move(c.bundle_icons);
  ctx.assets = c.assets;

  // Package information, which answers the pages' name and version queries.
  auto version = parse_semver(c.version);
  // Nothing after this runs on failure, so permissions and the window icon are never set in a
  // Context that is not returned.
  if (!version) return std::unexpected("invalid version: " + version.error());
  ctx.package = PackageInfo{
      .name = std::move(c.product_name),
      .version = *version,
      .authors = std::move(c.authors),
      .description = std::move(c.description),
      .package_name = std::move(c.package_name),
  };

  if (c.with_permission_manifests) ctx.permission_manifests = core_permission_manifests();
  ctx.permissions = core_default_permissions(c.granted_window);
  ctx.default_window_icon = c.default_window_icon;
  return ctx;
}

}  // namespace shell
