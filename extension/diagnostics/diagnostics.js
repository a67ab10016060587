// SPDX-License-Identifier: MIT
// Turns the browser's errors into what to do about them, and shows the host's own report.
import {api} from '../lib/browser.js';
import {localize} from '../lib/i18n.js';
import {appStatus} from '../lib/status_text.js';

const $ = (id) => document.getElementById(id);
const shown = (answer) => JSON.stringify(answer?.reply ?? answer, null, 2);

async function check() {
    const state = await api.runtime.sendMessage({type: 'state'});
    const status = appStatus(state);
    $('status').textContent = status.line;
    $('status').dataset.kind = status.kind;
    $('advice').hidden = !status.advice;
    $('info').textContent = shown(state.info);
    $('app').textContent = shown(state.status);
}

$('again').addEventListener('click', check);
localize();
check();
