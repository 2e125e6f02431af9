// stdout: {"failed":[]}
// A notification's switches (silent, ongoing, a group's summary, a repeating date) are booleans:
// anything else is refused with the name of the option, and null is the same as leaving it out.
const failed = [];
const N = (op) => "plugin:notification|" + op;
const later = new Date(Date.now() + 3600e3);
const rows = [
  [N("notify"), { options: { title: "Loud", silent: "yes" } }, refused("invalid `silent`")],
  [N("notify"), { options: { title: "Stuck", ongoing: 1 } }, refused("invalid `ongoing`")],
  [N("notify"), { options: { title: "Group", groupSummary: "x" } }, refused("invalid `groupSummary`")],
  [N("notify"), { options: { title: "Twice", schedule: { at: { date: later, repeating: "no" } } } }, refused("invalid `repeating`")],
  [N("show"), { options: { id: 21, title: "Plain", silent: null, ongoing: null, groupSummary: null } }, is(21)],
  [N("show"), { options: { id: 22, title: "Quiet", silent: true, ongoing: false, groupSummary: true } }, is(22)],
  [N("notify"), { options: { id: 23, title: "Later", schedule: { at: { date: later, repeating: null } } } }, is(null)],
  [N("get_active"), {}, (r) => r.ok && JSON.stringify(r.value.map((n) => [n.id, n.groupSummary])) === JSON.stringify([[21, false], [22, true]])],
  [N("get_pending"), {}, (r) => r.ok && JSON.stringify(r.value.map((n) => n.id)) === JSON.stringify([23])],
];
for (const [op, args, ok] of rows) {
  const r = await call(op, args);
  if (!ok(r)) failed.push({ op, args, got: r });
}
return { failed };
