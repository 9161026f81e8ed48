// The Node.js reference for the fan-out benchmark: a `ws` server on /ws that answers a
// scanner command (15 take, 16 release) by sending the scanner-usage message (command 13) to
// every connected tab, encoded once, as the dashboard server does.
//
//   node peer.js PORT USER_ID
'use strict';
const { WebSocketServer, WebSocket } = require('ws');

const port = Number(process.argv[2] || 8090);
const userId = process.argv[3] || '';
const wss = new WebSocketServer({ host: '127.0.0.1', port, path: '/ws', perMessageDeflate: false });

wss.on('connection', (socket) => {
  socket.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (msg.Cmd !== 15 && msg.Cmd !== 16) return;
    const body = { ScannerId: String((msg.Body || {}).ScannerId || ''), UsedByUserId: msg.Cmd === 15 ? userId : '' };
    const frame = JSON.stringify({ Cmd: 13, Body: body });
    for (const client of wss.clients) {
      if (client.readyState === WebSocket.OPEN) client.send(frame);
    }
  });
});
wss.on('listening', () => console.log(`peer listening on ${port}`));
