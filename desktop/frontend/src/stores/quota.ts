// Quota of this computer's accounts and of the fleet of paired machines.
import { call } from "../api/client";
import { resource } from "../lib/resource";

export const quota = resource((refresh: boolean) => call("quota_get", { refresh }));
export const fleet = resource((refresh: boolean) => call("quota_fleet", { refresh }));

// Forces one provider's (or one account's) accounts to be asked again; the reply is the whole
// report, which replaces the shown one.
export async function refreshQuota(provider: string | null, account: string | null): Promise<void> {
  const report = await call("usage_refresh", { provider, account });
  quota.set(report);
}
