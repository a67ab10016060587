// SPDX-License-Identifier: MIT
// What the extension remembers about downloads: the ones being decided (in session storage, so
// a worker that stops halfway finishes them when it starts again), the last decision per URL
// (so one download offered twice, or clicked twice, is decided once), and the recent outcomes
// the popup lists.

export const DEBOUNCE_MS = 4000;
export const HISTORY_LENGTH = 20;
const IN_FLIGHT = 'inflight:';

// The decision a download of this URL follows, when one was taken or is being taken within the
// window; null when this download is the one to decide.
export function followedDecision(recent, url, now, windowMs = DEBOUNCE_MS) {
    const entry = recent.get(url);
    if (!entry) {
        return null;
    }
    if (entry.settled && now - entry.settled > windowMs) {
        recent.delete(url);
        return null;
    }
    return entry.decision;
}

export class Ledger {
    constructor(session, local, now = Date.now) {
        this.session = session;
        this.local = local;
        this.now = now;
        this.recent = new Map();
        this.historyWrites = Promise.resolve();
    }

    // Either the decision already taken for the URL (a promise), or null and the caller decides,
    // then calls the returned settle.
    claim(url) {
        const followed = followedDecision(this.recent, url, this.now());
        if (followed) {
            return {followed};
        }
        let settle;
        const decision = new Promise((resolve) => { settle = resolve; });
        const entry = {decision, settled: 0};
        this.recent.set(url, entry);
        return {
            settle: (result) => {
                entry.settled = this.now();
                entry.result = result;
                settle(result);
            },
        };
    }

    // A decision taken on one path (Firefox's page load) that another path (its download list)
    // must follow.
    remember(url, result) {
        this.recent.set(url, {decision: Promise.resolve(result), result, settled: this.now()});
    }

    // The decision remembered for the URL within the window, known at once; else undefined.
    settledResult(url) {
        const entry = this.recent.get(url);
        return entry && this.now() - entry.settled <= DEBOUNCE_MS ? entry.result : undefined;
    }

    async begin(id, entry) {
        await this.session.set({[IN_FLIGHT + id]: {...entry, since: this.now()}});
    }

    async settle(id, accept) {
        const key = IN_FLIGHT + id;
        const stored = (await this.session.get(key))[key];
        if (stored) {
            await this.session.set({[key]: {...stored, accept}});
        }
    }

    async end(id) {
        await this.session.remove(IN_FLIGHT + id);
    }

    async inFlight() {
        const all = await this.session.get(null);
        return Object.entries(all).filter(([key]) => key.startsWith(IN_FLIGHT))
            .map(([key, entry]) => ({id: Number(key.slice(IN_FLIGHT.length)), ...entry}));
    }

    record(entry) {
        this.historyWrites = this.historyWrites.then(async () => {
            const {history = []} = await this.local.get('history');
            await this.local.set({history: [{at: this.now(), ...entry}, ...history].slice(0, HISTORY_LENGTH)});
        }).catch(() => {});
        return this.historyWrites;
    }

    async history() {
        await this.historyWrites;  // what this worker recorded is listed
        const {history = []} = await this.local.get('history');
        return history;
    }
}
