// SPDX-License-Identifier: MIT
// What the pages say about the host and about each download, from the worker's state.
import {text} from './i18n.js';

// The one line on the application, and whether the set-up advice belongs under it.
export function appStatus(state) {
    const ping = state?.ping;
    if (ping?.reply && !('error' in ping.reply)) {
        const version = ping.reply.version ? ` (${ping.reply.version})` : '';
        return {kind: 'running', line: text('statusRunning') + version};
    }
    if (ping?.kind === 'host-missing' || ping?.kind === 'forbidden') {
        return {kind: ping.kind, line: text(ping.kind === 'forbidden' ? 'statusForbidden' : 'statusHostMissing'),
                advice: text('adviceInstall')};
    }
    if (ping?.reply?.error) {
        return {kind: 'not-running', line: text('statusNotRunning')};
    }
    return {kind: 'unknown', line: text('statusNoAnswer', [ping?.error ?? '']), advice: text('adviceInstall')};
}

export function outcomeText(entry) {
    const names = {added: 'outcomeAdded', queued: 'outcomeQueued', browser: 'outcomeBrowser', error: 'outcomeError'};
    return text(names[entry.outcome] ?? 'outcomeError');
}
