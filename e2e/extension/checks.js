// SPDX-License-Identifier: MIT
// Runs the bridge checks once, at startup, and posts what each one saw to the runner, which
// judges them. config.js (written by the runner) defines NESK_E2E: where the runner listens and
// the messages to send.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const HOST = 'app.nesk.bridge';
const LIMIT_MS = 15000;

async function post(path, body) {
    const response = await fetch(NESK_E2E.runner + path, {
        method: 'POST',
        body: JSON.stringify(body),
    });
    return response.text();
}

async function report(check, outcome) {
    console.log(`nesk-e2e ${check}: ${JSON.stringify(outcome)}`);
    await post('/report', {check, ...outcome});
}

function errorText(error) { return String(error?.message ?? error ?? 'no error given'); }

// A hung host must not use up the runner's whole budget on one check.
function limited(promise, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer =
            setTimeout(() => reject(new Error(`${what}: no answer in ${LIMIT_MS} ms`)), LIMIT_MS);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function sendOnce(message) {
    try {
        return {
            reply: await limited(api.runtime.sendNativeMessage(HOST, message), 'sendNativeMessage')
        };
    } catch (error) {
        return {error: errorText(error)};
    }
}

function exchangeOnPort(messages) {
    return new Promise((resolve) => {
        const replies = [];
        let port = null;
        let timer = null;
        let finished = false;
        const finish = (error) => {
            if (finished) {
                return;
            }
            finished = true;
            clearTimeout(timer);
            try {
                port?.disconnect();
            } catch (_) {
                // Already gone: the host closed it.
            }
            resolve(error === undefined ? {replies} : {replies, error});
        };
        timer = setTimeout(
            () => finish(`${replies.length} of ${messages.length} replies in ${LIMIT_MS} ms`),
            LIMIT_MS);
        try {
            port = api.runtime.connectNative(HOST);
            port.onMessage.addListener((message) => {
                replies.push(message);
                if (replies.length === messages.length) {
                    finish();
                }
            });
            port.onDisconnect.addListener((gone) => {
                finish(`port closed: ${errorText(gone.error ?? api.runtime.lastError)}`);
            });
            for (const message of messages) {
                port.postMessage(message);
            }
        } catch (error) {
            finish(errorText(error));
        }
    });
}

async function runChecks() {
    await report('ping', await sendOnce(NESK_E2E.ping));
    if (NESK_E2E.pingOnly) {
        return;
    }
    await report('port', await exchangeOnPort(NESK_E2E.portMessages));
    await post('/server', {state: 'down'});
    await report('download', await sendOnce(NESK_E2E.download));
}

runChecks()
    .catch((error) => console.log(`nesk-e2e stopped: ${errorText(error)}`))
    .finally(() => post('/done', {}).catch(() => {}));
