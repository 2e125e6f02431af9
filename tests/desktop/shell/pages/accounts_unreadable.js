// fixture: yes
// accounts-json: {"accounts":[{"provider":"codex","alias":"work"
// stdout: {"code":"store_unreadable","shown":"Quillmore cannot read its saved accounts in HOME/data/accounts.json (accounts.json is unreadable). Move the file aside to start again; saved logins in it are not shown until then.","live":[["dev@example.com","Signed in now, not saved"]]}
// An accounts.json that cannot be read: the accounts screen says where it is and what to do,
// and the live Codex login, which does not depend on the file, stays on the screen.
await until(() => document.querySelector("[data-screen=accounts]"), "the sidebar");
document.querySelector("[data-screen=accounts]").click();
const screen = await until(() => document.querySelector("[data-testid=accounts]"), "the accounts screen");
let code = null;
try { await tamberly.invokeCoded("accounts_list", {}); } catch (e) { code = e.code; }
const home = await tamberly.invoke("plugin:path|resolve_directory", { directory: 21 }).catch(() => null);
const text = (await until(() => screen.querySelector(".error-row .error-text"), "the failure")).textContent;
const shown = home ? text.replace(home, "HOME") : text;
const rows = await until(() => { const r = [...document.querySelectorAll("#accounts-codex li.account")]; return r.length && r; }, "the live login");
const live = rows.map((r) => [r.querySelector(".row-title").firstChild.textContent, r.querySelector(".row-sub").textContent]);
return { code, shown, live };
