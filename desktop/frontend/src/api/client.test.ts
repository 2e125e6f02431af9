import assert from "node:assert/strict";
import { test } from "node:test";

// The shell's bridge as the page sees it: each command fails as the table says.
const failures: Record<string, unknown> = {
  claude_profile_selected: { error: "Claude profile is signed out; sign in again", code: "sign_in_again" },
  changes_status: { error: "cwd must be an absolute folder", code: "folder_missing" },
  open_url: { error: "Only web links open", code: "error" },
  app_version: "a failure without a code",
  accounts_list: {
    error: "Quillmore cannot read its saved accounts in /d/accounts.json (accounts.json is unreadable). Move the file aside to start again; saved logins in it are not shown until then.",
    code: "store_unreadable",
    partial: [{ provider: "codex", alias: "me@example.com", active: true, switchable: false }],
  },
};
(globalThis as { window?: unknown }).window = {
  tamberly: {
    invoke: (name: string) => Promise.reject((failures[name] as { error?: string })?.error ?? failures[name]),
    invokeCoded: (name: string) => Promise.reject(failures[name]),
    listen: () => () => {},
  },
};
const { call, errorCode, errorText } = await import("./client");
const { resource } = await import("../lib/resource");

test("a failed call carries the command's text and its code", async () => {
  const cases: [name: string, text: string, code: string][] = [
    ["claude_profile_selected", "Claude profile is signed out; sign in again", "sign_in_again"],
    ["changes_status", "cwd must be an absolute folder", "folder_missing"],
    ["open_url", "Only web links open", "error"],
    ["app_version", "a failure without a code", "error"],
  ];
  for (const [name, text, code] of cases) {
    const e = await (call as (n: string) => Promise<unknown>)(name).then(() => null, (x: unknown) => x);
    assert.deepEqual({ text: errorText(e), shown: String(e), code: errorCode(e) }, { text, shown: text, code }, name);
  }
});

test("an unreadable store keeps the live logins on screen beside its failure", async () => {
  const list = resource(() => call("accounts_list"));
  await list.load();
  const { data, error, code } = list.state.value;
  assert.deepEqual({ aliases: data?.map((a) => a.alias), starts: error?.startsWith("Quillmore cannot read its saved accounts in /d/accounts.json"), code },
    { aliases: ["me@example.com"], starts: true, code: "store_unreadable" });
});

test("a resource keeps the failure's code beside its text", async () => {
  const selected = resource(() => call("claude_profile_selected"));
  await selected.load();
  const { error, code } = selected.state.value;
  assert.deepEqual({ error, code }, { error: "Claude profile is signed out; sign in again", code: "sign_in_again" });
});
