// Builds the front end into OUT/dist: type-checks the sources with tsc (strict), bundles them with
// esbuild into content-hashed modules under /assets/ (one chunk per screen, loaded on demand),
// writes index.html naming the hashed entry, its style sheet and its static imports, and copies
// the static files of assets/ to /brand/. The unit tests (src/**/*.test.ts) are bundled into
// OUT/tests for `node --test`.
//   node build.mjs --out OUT --commands COMMANDS.d.ts
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, copyFileSync, writeFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) {
    console.error(`build.mjs: missing ${name}`);
    process.exit(2);
  }
  return resolve(args[i + 1]);
};
const out = option("--out");
const commands = option("--commands");
const dist = join(out, "dist");
const tests = join(out, "tests");

function walk(dir, keep) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) found.push(...walk(path, keep));
    else if (keep(path)) found.push(path);
  }
  return found;
}

// 1. Types: the source tsconfig, with the generated command declaration mapped in.
mkdirSync(out, { recursive: true });
const tsconfig = join(out, "tsconfig.json");
writeFileSync(tsconfig, JSON.stringify({
  extends: join(here, "tsconfig.json"),
  compilerOptions: { paths: { "@generated/commands": [commands] } },
  include: [join(here, "src"), commands],
}, null, 2));
const tsc = spawnSync(process.execPath, [join(here, "node_modules/typescript/bin/tsc"), "-p", tsconfig, "--pretty", "false"],
  { stdio: "inherit" });
if (tsc.status !== 0) {
  console.error("build.mjs: type check failed");
  process.exit(1);
}

// The terminal view draws a short echo at once through three private names of the emulator's
// render scheduler (TerminalView's drawNow); an emulator version without them fails the build
// here instead of quietly drawing every echo a frame late.
const xterm = readFileSync(join(here, "node_modules/@xterm/xterm/lib/xterm.mjs"), "utf8");
for (const name of ["_renderDebouncer", "_animationFrame", "_innerRefresh"]) {
  if (!xterm.includes(name)) {
    console.error(`build.mjs: @xterm/xterm no longer has ${name}, which the terminal view's drawNow uses`);
    process.exit(1);
  }
}

// 2. The bundle.
rmSync(dist, { recursive: true, force: true });
// Paths in the metafile are relative to OUT, so that readers of OUT/meta.json can resolve them.
const common = {
  absWorkingDir: out,
  bundle: true,
  jsx: "automatic",
  jsxImportSource: "preact",
  target: ["es2022", "safari15"],
  logLevel: "warning",
  legalComments: "none",
};
const result = await esbuild.build({
  ...common,
  entryPoints: { index: join(here, "src/main.tsx") },
  outdir: join(dist, "assets"),
  publicPath: "/assets/",
  format: "esm",
  splitting: true,
  minify: true,
  metafile: true,
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  loader: { ".woff2": "file", ".svg": "file", ".png": "file" },
});

writeFileSync(join(out, "meta.json"), JSON.stringify(result.metafile));

// Every command of the table is within reach: its name stands, quoted, in the shipped bundle. A
// command the pages never send fails the build here, named, instead of waiting unseen in the
// dispatcher.
const table = readFileSync(commands, "utf8");
const argsBlock = table.slice(table.indexOf("interface CommandArgs {"), table.indexOf("\n}", table.indexOf("interface CommandArgs {")));
const names = [...argsBlock.matchAll(/^ {2}([a-z0-9_]+):/gm)].map((m) => m[1]);
const shipped = walk(join(dist, "assets"), (p) => p.endsWith(".js")).map((p) => readFileSync(p, "utf8")).join("\n");
const unreached = names.filter((n) => !["\"", "'", "`"].some((q) => shipped.includes(q + n + q)));
if (!names.length || unreached.length) {
  console.error(names.length ? `build.mjs: no page sends ${unreached.join(", ")}` : "build.mjs: no commands in " + commands);
  process.exit(1);
}

// 3. index.html: the entry module, its style sheet, the UI text's faces, and every module that the
// main view and its first screen (the overview) import statically. The entry imports those two on
// demand, so without the preloads each level of their imports would be one more round trip to
// the program before the first screen could draw. A face is fetched only once the style sheet has
// been parsed and a layout uses it: preloaded, it is there for the first layout, which otherwise
// lays the text out in the installed fallback font (looked up through fontconfig) and again once
// the face has come.
const outputs = result.metafile.outputs;
const key = (path) => "/" + relative(dist, resolve(out, path)).split("\\").join("/");
const output = (source) => {
  const found = Object.entries(outputs).find(([, o]) => o.entryPoint && o.entryPoint.endsWith(source));
  if (!found) throw new Error(`build.mjs: no output for ${source}`);
  return found;
};
const [entryPath, entry] = output("src/main.tsx");
const preloads = new Set();
const preloadStatic = (path) => {
  for (const imp of outputs[path].imports) {
    if (imp.kind !== "import-statement" || imp.external || preloads.has(imp.path)) continue;
    preloads.add(imp.path);
    preloadStatic(imp.path);
  }
};
preloadStatic(entryPath);
for (const source of ["src/app/main.tsx", "src/screens/overview/Overview.tsx"]) {
  const [path] = output(source);
  preloads.add(path);
  preloadStatic(path);
}
preloads.delete(entryPath);
const tags = [];
if (entry.cssBundle) tags.push(`<link rel="stylesheet" href="${key(entry.cssBundle)}">`);
const uiFaces = ["inter-latin-400-normal.woff2", "inter-latin-700-normal.woff2"];
for (const face of uiFaces) {
  const found = Object.entries(outputs).find(([, o]) => Object.keys(o.inputs).some((i) => i.endsWith("/" + face)));
  if (!found) throw new Error(`build.mjs: no output for ${face}`);
  tags.push(`<link rel="preload" href="${key(found[0])}" as="font" type="font/woff2" crossorigin>`);
}
for (const path of preloads) tags.push(`<link rel="modulepreload" href="${key(path)}">`);
tags.push(`<script type="module" src="${key(entryPath)}"></script>`);
const page = readFileSync(join(here, "index.html"), "utf8").replace("<!-- assets -->", tags.join("\n"));
writeFileSync(join(dist, "index.html"), page);

// 4. Static files, under /brand/.
mkdirSync(join(dist, "brand"), { recursive: true });
for (const file of walk(join(here, "assets"), () => true)) copyFileSync(file, join(dist, "brand", relative(join(here, "assets"), file)));

// 5. Unit tests, one module each, for node --test.
rmSync(tests, { recursive: true, force: true });
const testFiles = walk(join(here, "src"), (p) => p.endsWith(".test.ts") || p.endsWith(".test.tsx"));
if (testFiles.length) {
  await esbuild.build({
    ...common,
    entryPoints: testFiles,
    outdir: tests,
    outbase: join(here, "src"),
    platform: "node",
    format: "esm",
    outExtension: { ".js": ".mjs" },
    external: ["node:*"],
  });
}
writeFileSync(join(out, "dist.stamp"), "");
if (!existsSync(join(dist, "index.html"))) process.exit(1);
