// SPDX-License-Identifier: MIT
// The worker (Chromium) or event page (Firefox): every listener is added here, at the first
// turn, before anything is awaited.
import {app} from './lib/app.js';

app.start();
