importScripts('config.js', 'checks.js');
