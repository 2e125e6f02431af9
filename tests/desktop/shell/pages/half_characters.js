// stdout: {"wrong":[],"unknown":"Command quota_get� not found","oddKey":{}}
// A text cut inside a character (half of a surrogate pair) still reaches the program, with
// U+FFFD in place of the half, instead of leaving the call without an answer; whole characters
// and backslashes before "ud800" pass as they are.
const cases = [
  ["/a\ud800b", "/a\ufffdb"],
  ["/a\udc00", "/a\ufffd"],
  ["/\udc00\ud800", "/\ufffd\ufffd"],
  ["/a\ud83d\ude00", "/a\ud83d\ude00"],
  ["/a\\ud800", "/a\\ud800"],
  ["/a\\\ud800", "/a\\\ufffd"],
];
const wrong = [];
for (const [path, want] of cases) {
  const got = await tamberly.invoke("plugin:path|normalize", { path });
  if (got !== want) wrong.push({ path: escape(path), got: escape(got) });
}
let unknown;
try {
  await tamberly.invoke("quota_get\ud800", {});
} catch (e) {
  unknown = e;
}
const titles = await tamberly.invoke("titles_shorten", { titles: ["t"], ["\ud800"]: 1 });
return { wrong, unknown, oddKey: titles };
