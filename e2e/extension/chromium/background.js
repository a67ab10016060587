// SPDX-License-Identifier: MIT
importScripts('config.js', 'checks.js');
