// fixture: yes
// stdout: {"title":"Overview","noWelcome":true,"meters":[["5-hour","62% left"],["Weekly","14% left"]],"resetShown":true,"costShown":true,"uiFaces":["400 loaded","700 loaded"],"uiFaceUsed":true,"chrome":"ready"}
// With agent logs and a quota cache the main window opens on the overview: the active account's
// quota as meters with their reset times, and the week's cost and tokens, in the embedded UI face
// (both weights came with the page, through the scheme and the page's font policy); the menu and
// icon are set.
const screen = await until(() => document.querySelector("[data-testid=overview]"), "the overview");
const out = { title: screen.querySelector("h1").textContent };
out.noWelcome = !document.querySelector("[data-testid=welcome]");
const meters = await until(() => {
  const m = [...document.querySelectorAll("#overview-quota .meter")];
  return m.length ? m : null;
}, "the quota meters");
out.meters = meters.map((m) => [m.querySelector(".meter-name").textContent, m.querySelector(".meter-value").textContent]);
out.resetShown = /^Resets in \d+ h \d+ min$/.test(meters[0].querySelector(".meter-reset").textContent);
const stats = await until(() => document.querySelector("#overview-usage .stats"), "the week's figures");
out.costShown = /^\$\d+\.\d\d$/.test(stats.querySelector("dd").textContent);
await document.fonts.ready;
out.uiFaces = [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Inter").map((f) => `${f.weight} ${f.status}`).sort();
out.uiFaceUsed = /^"?Inter"?,/.test(getComputedStyle(stats.querySelector("dd")).fontFamily);
await until(() => document.body.dataset.chrome, "the menu and icon");
out.chrome = document.body.dataset.chrome;
return out;
