// The records of the command interface: the argument and reply records the command table names
// (its generated declaration refers to them by these names), written by hand beside the
// generated argument and reply types. A reply type in the table that names no record exported
// here stops the build with the command's name.
import type { CommandReplies } from "@generated/commands";

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type NoArgs = Record<string, never>;

// A per-call channel as it travels in the arguments: {"channel": id}.
export interface ChannelRef {
  toJSON(): { channel: number };
}

export type Provider = "claude" | "codex" | "cursor";
export type SecretProvider = "github" | "stripe" | "generic" | "claude" | "codex" | "cursor";
export type SecretOperation = "github_user" | "stripe_balance";

export interface MenuItem {
  id: string;
  label: string;
  accel: string | null;
  enabled: boolean;
}
export interface MenuGroup {
  title: string;
  items: MenuItem[];
}

export interface Notice {
  id: string;
  kind?: "approve" | "answer" | null;
  title: string;
  subtitle?: string | null;
  body: string;
  sound?: string | null;
  thread: string;
  machineId: string;
  workspaceId: string;
  paneId: string;
}

export type InsightsRange =
  | { kind: "days"; days: number }
  | { kind: "all" }
  | { kind: "custom"; since: string; until: string };

export interface VerifiedProfile {
  alias: string;
  generation: string;
  acct: string;
  email: string;
}

// Terminal commands, tagged by "type" (the terminal screen's to widen).
export type TermCmd = { type: string } & { [key: string]: Json };

// ---- replies ----

export interface Account {
  provider: Provider;
  alias: string;
  active: boolean;
  switchable: boolean;
  tier?: string;
  acct?: string;
  native: boolean;
  email?: string;
}

export interface PendingProfile {
  alias: string;
  generation: string;
  config_dir: string;
}

export interface QuotaWindow {
  label: string;
  left: number | null;
  resets_at: string | null;
  resets_local: string;
  observed_at?: string;
}

export type QuotaState =
  | { kind: "ok" }
  | { kind: "stale"; age_secs: number }
  | { kind: "loading" }
  | { kind: "never_fetched" }
  | { kind: "error"; reason: string }
  | { kind: "not_set_up"; hint: string };

export interface QuotaAccount {
  provider: string;
  name: string;
  active: boolean;
  note: string;
  switchable: boolean;
  tier: string | null;
  fetched_at: string | null;
  resets: QuotaWindow[];
  windows: QuotaWindow[];
  state: QuotaState;
  acct: string | null;
  bound?: boolean;
}

export interface Costs {
  claude: number | null;
  codex: number | null;
  cursor: number | null;
}

export interface QuotaReport {
  schema: number;
  machine?: { id: string | null; label: string; version: string };
  generated_at: string;
  accounts: QuotaAccount[];
  monthly_costs: Costs;
  monthly_note: string;
  monthly_estimated: { claude: boolean; codex: boolean; cursor: boolean };
}

export type FleetStatus = "ok" | "offline" | "update" | "no_cli" | "error";

export interface FleetMachine {
  id: string;
  label: string;
  local: boolean;
  profile: string | null;
  status: FleetStatus;
  version: string | null;
  seen_at: string | null;
  age_secs: number | null;
  costs: Costs;
}

export interface FleetChip {
  machine: string;
  alias: string;
  active: boolean;
  different: boolean;
  pct_left: number | null;
  age_secs: number | null;
}

export interface FleetAccount extends QuotaAccount {
  machines: FleetChip[];
  source: string | null;
}

export interface Fleet {
  schema: number;
  generated_at: string;
  month: string;
  machines: FleetMachine[];
  accounts: FleetAccount[];
  total: { costs: Costs; total: number | null; incomplete: boolean; note: string };
}

export interface StatusLine {
  installed: boolean;
  current: string | null;
  proposed: string;
}

export interface Tokens {
  inputTokens: number;
  outputTokens: number;
  cacheCreationTokens: number;
  cacheReadTokens: number;
  totalTokens: number;
}

export interface Bucket extends Tokens {
  key: string;
  cost: number;
  requests: number;
  providers: Record<string, number>;
}

export interface UsageSession extends Tokens {
  provider: string;
  id: string;
  title: string;
  project: string;
  startMs: number;
  endMs: number;
  durationMin: number;
  cost: number;
  requests: number;
  models: string[];
}

export interface Block extends Tokens {
  provider: string;
  startMs: number;
  endMs: number;
  lastMs: number;
  cost: number;
  requests: number;
  models: string[];
  active: boolean;
}

export interface Burn {
  provider: string;
  tokensPerMinute: number;
  costPerHour: number;
  remainingMinutes: number;
  projectedTokens: number;
  projectedCost: number;
}

export interface PatternDay {
  date: string;
  activeHours: number;
  stretches: number;
  prompts: number;
  sessions: number;
  projects: number;
  switches: number;
  firstMs: number;
  lastMs: number;
}

export interface PatternProject {
  project: string;
  sessions: number;
  activeDays: number;
  hours: number;
  firstDay: string;
  lastDay: string;
  daysSinceLast: number;
  dormant: boolean;
}

export interface Patterns {
  sessions: number;
  excludedSessions: number;
  activeDays: number;
  activeHours: number;
  prompts: number;
  interrupts: number;
  toolCalls: number;
  toolErrors: number;
  edits: number;
  filesTouched: number;
  switchesPerDay: number;
  hyperfocusDays: string[];
  waves: { start: string; end: string; days: number; activeHours: number; prompts: number }[];
  longestStreak: number;
  hours: number[];
  weekdays: number[];
  days: PatternDay[];
  projects: PatternProject[];
}

export interface InsightsMachine {
  key: string;
  label: string;
  local: boolean;
  status: "ok" | "offline" | "update" | "no_cli" | "error" | "pending";
  included: boolean;
  seenAt: number | null;
  sessions: number;
  totalTokens: number;
}

export interface Insights {
  generatedAtMs: number;
  range: InsightsRange;
  rangeDays: number;
  since: string;
  until: string;
  timezone: string;
  totals: Tokens & { cost: number; requests: number; sessions: number; unpricedModels: string[] };
  daily: Bucket[];
  weekly: Bucket[];
  monthly: Bucket[];
  byModel: Bucket[];
  byProject: Bucket[];
  byProvider: Bucket[];
  heatmap: { requests: number; tokens: number }[][];
  sessions: UsageSession[];
  blocks: Block[];
  burn: Burn[];
  cursor: { monthUsd: number | null; cycleUsd: number | null; edits: { date: string; model: string; edits: number }[] };
  cursorPending: boolean;
  patterns: Patterns;
  timing: { totalMs: number; cacheHits: number; cacheMisses: number };
  machines: InsightsMachine[];
  fleetPending: boolean;
  activity: Record<string, number[]>;
  machineId: string | null;
}

export interface Machine {
  id: string;
  label: string;
  target: string;
  session: string;
  enabled: boolean;
  selected: boolean;
  // Whether its multiplexer answered the reachability check, and what the check found.
  online?: boolean;
  detail?: string;
}

// An agent's integration with the multiplexer: whether its hook is installed and current, the
// hook's version, the agent's configuration file, and whether the agent seems present here.
export interface AgentIntegration {
  id: string;
  on_mac: boolean;
  hook: "current" | "outdated" | "missing";
  version: string | null;
  path: string;
}

export interface Phone {
  id: string;
  name: string;
  lastSeen: number;
  alerts: boolean;
  activeOnly: boolean;
  needsYou: boolean;
  done: boolean;
  errors: boolean;
  quota: boolean;
  liveActivities: boolean;
  quietHours: boolean;
  quietStartMinute: number;
  quietEndMinute: number;
  timeZone: string;
}

export type DeviceChip = "authorized" | "pending" | "failed" | "none" | "self";
export interface DevicesView {
  machines: { id: string; label: string; online: boolean }[];
  devices: { fp: string; name: string; this: boolean; revoking: boolean; chips: Record<string, DeviceChip> }[];
}

export interface SecretSummary {
  id: string;
  name: string;
  provider: SecretProvider;
  project: string | null;
}
export interface PendingSecret {
  id: string;
  kind: "save";
  name: string;
  provider: SecretProvider;
  purpose: string | null;
  project: string | null;
  caller_uid: number;
  caller_pid: number;
  caller_chain: number[];
  expires_in: number;
}
export interface SecretInfo {
  secret: SecretSummary & { version: number };
  allowed_operations: SecretOperation[];
}

export interface PairRoute {
  kind: string;
  host: string;
  ip: string;
  subnet: string | null;
  name: string | null;
}
// The offer's payload carries a one-time private key: the page shows it only as the QR code.
export interface PairStarted {
  payload: string;
  svg: string;
  ttl: number;
  routes: PairRoute[];
  iface: string | null;
}
export interface PairRequest {
  pubkey: string;
  name: string;
  fp: string;
}

export type AssistantProvider = "anthropic" | "openai" | "openrouter";
export interface AssistantKey {
  provider: AssistantProvider;
  last4: string;
}
export interface AssistantModel {
  id: string;
  name: string;
  price?: [number | null, number | null];
}

export interface ChangedFile {
  path: string;
  orig_path: string | null;
  staged: string | null;
  unstaged: string | null;
  added: number;
  removed: number;
  binary: boolean;
}
export interface Changes {
  root: string;
  branch: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  files: ChangedFile[];
  truncated: boolean;
}
export interface FileDiff {
  text: string;
  truncated: boolean;
  binary: boolean;
}

// Every command's reply, as the command table states it (the table names the records above).
export type Replies = CommandReplies;

// ---- events ----

export interface MenuAction {
  id: string;
}
export interface NoticeAction {
  id: string;
  action: "allow" | "deny" | "answer" | "open";
  machineId: string;
  workspaceId: string;
  paneId: string;
}
export interface InsightsProgress {
  step: string;
  done: number;
  total: number;
}

// A step of the self-updater and its outcome: "checking", "downloading", "installing", then
// "none", "installed" or "failed".
export interface UpdateStatus {
  state: string;
  version?: string;
  error?: string;
}

// Why a machine cannot be added: the step of the check that failed, and its sentence.
export interface MachineUnreached {
  kind: "name" | "connection" | "authentication" | "no_mulvo" | "server";
  error: string;
}

export interface Events {
  "secrets-changed": null;
  "app-reload": Json;
  "assistant-chunk": { request_id: string; data: string };
  "assistant-done": { request_id: string; error?: string };
  "tray-action": MenuAction;
  // A quit chosen while terminals are open: the page asks before they end.
  "quit-asked": { terminals: number };
  "notice-action": NoticeAction;
  "insights-progress": InsightsProgress;
  "update-status": UpdateStatus;
}
