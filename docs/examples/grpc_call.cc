// A gRPC call through vantrel without generated code. It calls
// /grpc.health.v1.Health/Check (an empty message is a valid request) on the
// relay; vantrel passes it to the gateway, whatever the gateway serves.
//
//   g++ -std=c++17 docs/examples/grpc_call.cc -o grpc_call $(pkg-config --cflags --libs grpc++)
//   ./grpc_call 127.0.0.1:9090 /grpc.health.v1.Health/Check

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string target = argc > 1 ? argv[1] : "127.0.0.1:9090";  // server.grpc.port
  std::string method = argc > 2 ? argv[2] : "/grpc.health.v1.Health/Check";

  grpc::GenericStub stub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  context.AddMetadata("x-request-id", "example-1");  // reaches the gateway unchanged

  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(status); });
  grpc::Status status = done.get_future().get();

  std::cout << "status " << status.error_code() << " " << status.error_message() << ", "
            << response.Length() << " response bytes\n";
  return status.ok() ? 0 : 1;
}
