// host: notify: 1 Build | done [auto:yes] | ['default', 'Open', 'yes', 'Yes', 'no', 'No']
// host: close: 2
// stdout: {"failed":[]}
// The notification operations a page may call: permission, channels, action types, showing now,
// at a time and in batches, the notifications showing and waiting, and the listeners that hear
// them. The failed checks are the verdict.
const failed = [];
const N = (op) => "plugin:notification|" + op;
const table = async (rows) => {
  for (const [op, args, ok] of rows) {
    const r = await call(op, args);
    if (!ok(r)) failed.push({ op, args, got: r });
  }
};
const shown = [];
const actions = [];
const onShown = new tamberly.Channel((n) => shown.push(n.id));
const onAction = new tamberly.Channel((a) => actions.push([a.actionId, a.notification.id]));
await table([
  [N("is_permission_granted"), {}, is(true)],
  [N("permission_state"), {}, is("granted")],
  [N("request_permission"), {}, is("granted")],
  [N("check_permissions"), {}, is({ display: "granted" })],
  [N("register_listener"), { event: "notification", handler: onShown }, is(null)],
  [N("register_listener"), { event: "actionPerformed", handler: onAction }, is(null)],
  [N("create_channel"), { id: "alerts", name: "Alerts", importance: 4, sound: "bell" }, is(null)],
  [N("create_channel"), { id: "gone", name: "Gone" }, is(null)],
  [N("delete_channel"), { id: "gone" }, is(null)],
  [N("list_channels"), {}, is([{ id: "alerts", name: "Alerts", importance: 4, sound: "bell" }])],
  [N("register_action_types"), { types: [{ id: "yes-no", actions: [{ id: "yes", title: "Yes" }, { id: "no", title: "No" }] }] }, is(null)],
  [N("register_action_types"), { types: [{ id: "broken" }] }, refused("an action type needs")],
  [N("notify"), { options: { id: 7, title: "Build", body: "done [auto:yes]", actionTypeId: "yes-no", channelId: "alerts" } }, is(null)],
  [N("show"), { options: { id: 8, title: "Shown" } }, is(8)],
  [N("notify"), { options: { id: 9, title: "Later", schedule: { at: { date: new Date(Date.now() + 3600e3) } } } }, is(null)],
  [N("notify"), { options: { title: "Nowhere", channelId: "missing" } }, refused("no notification channel missing")],
  [N("notify"), { options: { title: "Yearly", schedule: { every: { interval: "Year" } } } }, refused("unsupported schedule")],
  [N("notify"), { options: { id: "x", title: "Bad id" } }, refused("invalid `id`")],
]);
await until(() => actions.length >= 1, "the answer to the notice");
await until(() => shown.length >= 2, "the listeners to hear both notices");
await table([
  [N("get_pending"), {}, (r) => r.ok && r.value.length === 1 && r.value[0].id === 9 && r.value[0].title === "Later"],
  [N("cancel"), { notifications: [9] }, is(null)],
  [N("get_pending"), {}, is([])],
  [N("get_active"), {}, (r) => r.ok && JSON.stringify(r.value.map((n) => n.id)) === JSON.stringify([7, 8])],
  [N("remove_active"), { notifications: [{ id: 8 }] }, is(null)],
  [N("get_active"), {}, (r) => r.ok && JSON.stringify(r.value.map((n) => n.id)) === JSON.stringify([7])],
  // A time already past shows at once.
  [N("notify"), { options: { id: 10, title: "Now", schedule: { at: { date: new Date(0) } } } }, is(null)],
  [N("batch"), { notifications: [{ id: 11, title: "A" }, { id: 12, title: "B" }] }, is([11, 12])],
  [N("remove_listener"), { event: "notification", channelId: onShown.id }, is(null)],
]);
await until(() => shown.includes(10) && shown.includes(12), "the later notices");
if (JSON.stringify(actions) !== JSON.stringify([["yes", 7]])) failed.push({ check: "actions", got: actions });
if (JSON.stringify([...shown].sort((a, b) => a - b)) !== JSON.stringify([7, 8, 10, 11, 12])) failed.push({ check: "shown", got: shown });
return { failed };
