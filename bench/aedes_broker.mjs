// A broker with a plain and a WebSocket listener of its own, for the ws workloads: aedes on Node.js, both
// listeners served by one process, so that a plain and a WebSocket client meet the same broker.
//   node aedes_broker.mjs DEPS_DIR ADDRESS PLAIN_PORT WS_PORT USER TOKEN LOG
// DEPS_DIR holds node_modules with aedes and ws (bench/run.sh installs them). Writes "listening" once both
// listeners are up, and one line per subscription to LOG, "<time>: <client id> <qos> <topic>", as mosquitto does.
import fs from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import path from 'node:path'
import { createRequire } from 'node:module'
import { pathToFileURL } from 'node:url'

const [deps, address, plainPort, wsPort, user, token, log] = process.argv.slice(2)
const { Aedes } = await import(pathToFileURL(path.join(deps, 'node_modules', 'aedes', 'aedes.js')))
const ws = createRequire(path.join(deps, 'package.json'))('ws')

const broker = await Aedes.createBroker()
broker.authenticate = (client, username, password, done) => {
  done(null, username === user && password !== undefined && password.toString() === token)
}
broker.on('subscribe', (subscriptions, client) => {
  for (const s of subscriptions) fs.appendFileSync(log, `${Date.now()}: ${client.id} ${s.qos} ${s.topic}\n`)
})

const plain = net.createServer(broker.handle)
plain.on('connection', (socket) => socket.setNoDelay(true))
const web = http.createServer()
const wss = new ws.WebSocketServer({
  server: web,
  path: '/mqtt',
  perMessageDeflate: false,
  handleProtocols: (protocols) => (protocols.has('mqtt') ? 'mqtt' : false)
})
wss.on('connection', (socket, request) => {
  request.socket.setNoDelay(true)
  const stream = ws.createWebSocketStream(socket)
  // aedes writes a packet field by field inside cork(), which reaches this stream as one batch: sent as one
  // message, a packet goes out in one frame, as over its plain listener it goes out in one write.
  stream._writev = (chunks, done) => socket.send(Buffer.concat(chunks.map((c) => c.chunk)), done)
  broker.handle(stream, request)
})

await Promise.all([
  new Promise((resolve) => plain.listen(Number(plainPort), address, resolve)),
  new Promise((resolve) => web.listen(Number(wsPort), address, resolve))
])
process.stdout.write('listening\n')
process.on('SIGTERM', () => process.exit(0))
