// SPDX-License-Identifier: MIT
// What the host's answer means for the browser's own copy of a download: cancel it only when
// Nesk has it (or has it queued and something will hand it over); in every other case the
// browser finishes the download itself.

import {POLICY_BROWSER} from './settings.js';

export const ADDED = 'added';        // Nesk took it
export const QUEUED = 'queued';      // queued for Nesk, which picks it up when it starts
export const BROWSER = 'browser';    // given back to the browser, by choice or because Nesk is off
export const ERROR = 'error';        // given back to the browser after a failure

const NOT_RUNNING = 'Nesk app is not running';

// info: the host's own report ("bridgeInfo"), or null when it gave none (an older host).
export function interpretReply(reply, info) {
    if (!reply || typeof reply !== 'object' || Array.isArray(reply)) {
        return {accept: false, outcome: ERROR, reason: 'bad-reply'};
    }
    if ('error' in reply) {
        if (reply.error === NOT_RUNNING) {
            return {accept: false, outcome: BROWSER, reason: 'not-running'};
        }
        return {accept: false, outcome: ERROR, reason: 'refused', detail: String(reply.error)};
    }
    if (reply.status === 'queued') {
        // A queued link nobody receives would wait for ever: the browser keeps it instead.
        if (info?.schemeHandler?.registered === true) {
            return {accept: true, outcome: QUEUED, reason: 'queued'};
        }
        return {accept: false, outcome: BROWSER, reason: 'no-handler'};
    }
    return {accept: true, outcome: ADDED, reason: 'added'};
}

export function failureOutcome(error) {
    if (error?.kind === 'timeout') {
        return {accept: false, outcome: ERROR, reason: 'timeout', detail: error.message};
    }
    return {accept: false, outcome: ERROR, reason: error?.kind || 'native-error', detail: String(error?.message ?? error)};
}

function pingAnswered(reply) {
    return reply && typeof reply === 'object' && !('error' in reply);
}

async function handlerRegistered(host) {
    const info = await host.info().catch(() => null);
    return info?.schemeHandler?.registered === true;
}

// Asks the host and decides. host.request(message) resolves with the reply or rejects with a
// {kind, message} error; host.info() resolves with the host's own report or null. The
// application is asked first with the policy "browser", and when no application takes nesk:
// links: a download queued then would stay in the pending list while the browser saves it, and
// Nesk would fetch it a second time once it runs. Either way nothing is queued that the browser
// also downloads.
export async function decideDownload(settings, message, host) {
    try {
        if (settings.whenNotRunning === POLICY_BROWSER || !(await handlerRegistered(host))) {
            const ping = await host.request({action: 'ping'});
            if (!pingAnswered(ping)) {
                return {accept: false, outcome: BROWSER, reason: 'not-running'};
            }
        }
        const reply = await host.request(message);
        const info = reply?.status === 'queued' ? await host.info().catch(() => null) : null;
        return {...interpretReply(reply, info), reply};
    } catch (error) {
        return failureOutcome(error);
    }
}
