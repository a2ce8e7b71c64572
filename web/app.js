// The dashboard page's entry: the shared frame, then one module per page, each registering
// its loader with the frame. Every figure comes from the agent's operations (js/api.js).
import { start } from './js/shell.js';
import './js/pages/overview.js';
import './js/pages/apps.js';
import './js/pages/hops.js';
import './js/pages/events.js';
import './js/pages/troubleshoot.js';
import './js/pages/settings.js';
import './js/pages/help.js';

start();
