// SPDX-License-Identifier: MIT
// The user's switches and filters: their defaults, and how a stored copy is made safe to use.

export const POLICY_NESK = 'nesk';       // hand it to Nesk, which queues it until it runs
export const POLICY_BROWSER = 'browser'; // let the browser download it

export const BYPASS_KEYS = ['alt', 'shift', 'ctrl', 'meta', 'none'];

export const DEFAULT_SETTINGS = Object.freeze({
    enabled: true,
    bypassKey: 'alt',
    excludedSites: [],
    allowTypes: [],
    denyTypes: [],
    minSizeBytes: 0,
    whenNotRunning: POLICY_NESK,
    sendCookies: true,
});

function stringList(value) {
    const items = Array.isArray(value) ? value : typeof value === 'string' ? value.split(/[\s,]+/) : [];
    return [...new Set(items.filter((item) => typeof item === 'string')
        .map((item) => item.trim().toLowerCase()).filter(Boolean))];
}

// Whatever storage holds (an older version's, a hand-edited one) becomes a complete, valid set.
export function normalizeSettings(raw) {
    const given = raw && typeof raw === 'object' ? raw : {};
    const size = Number(given.minSizeBytes);
    return {
        enabled: typeof given.enabled === 'boolean' ? given.enabled : DEFAULT_SETTINGS.enabled,
        bypassKey: BYPASS_KEYS.includes(given.bypassKey) ? given.bypassKey : DEFAULT_SETTINGS.bypassKey,
        excludedSites: stringList(given.excludedSites),
        allowTypes: stringList(given.allowTypes),
        denyTypes: stringList(given.denyTypes),
        minSizeBytes: Number.isFinite(size) && size > 0 ? Math.floor(size) : 0,
        whenNotRunning: given.whenNotRunning === POLICY_BROWSER ? POLICY_BROWSER : POLICY_NESK,
        sendCookies: typeof given.sendCookies === 'boolean' ? given.sendCookies : DEFAULT_SETTINGS.sendCookies,
    };
}

const KEY = 'settings';

export async function loadSettings(area) {
    const stored = await area.get(KEY);
    return normalizeSettings(stored?.[KEY]);
}

export async function saveSettings(area, changes) {
    const next = normalizeSettings({...(await loadSettings(area)), ...changes});
    await area.set({[KEY]: next});
    return next;
}
